// Stopping long work early. A caller that may be asked to stop (a user pressing Ctrl-C while a
// call from Python runs) holds a StopFlag and runs its work inside a StopScope; loops poll
// `stop_requested()`, which costs one thread-local read and one relaxed atomic load, and end
// with an error when it turns true. Parallel loops hand the flag of the thread that starts them
// to every body they run, so work spread over the pool answers the same flag. Work started
// outside any scope never stops early.
#pragma once

#include <atomic>
#include <cstddef>

namespace nv::parallel {

class StopFlag {
 public:
  void request() { requested_.store(true, std::memory_order_relaxed); }
  bool requested() const { return requested_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> requested_{false};
};

namespace detail {
// The flag the work on this thread answers to; null outside any scope.
extern constinit thread_local const StopFlag* current_stop_flag;
}  // namespace detail

// Makes `flag` the one the calling thread's work answers to, for the life of the scope.
class StopScope {
 public:
  explicit StopScope(const StopFlag* flag) : outer_(detail::current_stop_flag) { detail::current_stop_flag = flag; }
  ~StopScope() { detail::current_stop_flag = outer_; }
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const StopFlag* outer_;
};

// The flag of the calling thread's work (null when none); parallel loops carry it to the pool.
inline const StopFlag* current_stop_flag() { return detail::current_stop_flag; }

// True once the work running on this thread has been asked to stop.
inline bool stop_requested() {
  const StopFlag* flag = detail::current_stop_flag;
  return flag != nullptr && flag->requested();
}

// Items a long pass over cheap items handles between two looks at the flag: milliseconds of work.
inline constexpr std::size_t ITEMS_PER_STOP_CHECK = 4096;

// For the i-th item of such a pass: true when this item is one that looks and a stop was asked.
inline bool stop_requested_at(std::size_t i) {
  return i % ITEMS_PER_STOP_CHECK == ITEMS_PER_STOP_CHECK - 1 && stop_requested();
}

}  // namespace nv::parallel
