// The one process-wide work-stealing pool and the parallel loops over it.
//
// Every parallel computation goes through `for_each`, `map` or `try_map`. Results come back
// in input order and `try_map` reports the first error in input order, so nothing depends on
// the number of threads or on scheduling. Callers coming from Python release the interpreter
// lock before calling these (the bodies never touch Python).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/error.hpp"
#include "parallel/cancel.hpp"

namespace nv::parallel {

// Builds the global pool with `threads` workers (0: one per logical CPU) and starts them all.
// Fails with "The global thread pool has already been initialized." when it exists, with
// "The current thread is already part of another thread pool." on a worker thread, and with the
// system's error text when a worker thread cannot be started (the pool then stays unbuilt).
std::expected<void, Error> build_global_pool(std::size_t threads);

// The size of the pool the calling thread works in, else of the global pool (built with its
// defaults on first use).
std::size_t thread_count();

// The global pool's arena, built with its defaults on first use (with the calling thread
// alone when the system refuses the default number of workers).
tbb::task_arena& global_arena();

// Default size: one thread per logical CPU.
std::size_t default_thread_count();

namespace detail {
// Depth of pool work running on this thread (bodies of the loops below).
// Constant-initialized, so every use is a plain thread-local access (no initialization wrapper).
extern constinit thread_local int pool_work_depth;
struct PoolWorkScope {
  PoolWorkScope() { ++pool_work_depth; }
  ~PoolWorkScope() { --pool_work_depth; }
};
}  // namespace detail

// True while the calling thread runs the body of a parallel loop.
inline bool on_pool_thread() { return detail::pool_work_depth > 0; }

// Calls body(i) for every i in [0, n). Every body runs, also after a stop was requested: the
// bodies see the caller's stop flag and end early themselves.
template <class Body>
void for_each(std::size_t n, Body&& body) {
  if (n == 0) return;
  if (n == 1) {
    body(std::size_t{0});
    return;
  }
  const StopFlag* stop = current_stop_flag();
  const auto loop = [&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
      detail::PoolWorkScope scope;
      StopScope stopping(stop);
      for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
    });
  };
  // A body already runs in the pool's arena. Entering it again would drop the work isolation
  // the body may have asked for (see load_gate.hpp), so a nested loop starts where it is.
  if (on_pool_thread())
    loop();
  else
    global_arena().execute(loop);
}

// results[i] = body(i), in input order.
template <class Body>
auto map(std::size_t n, Body&& body) -> std::vector<decltype(body(std::size_t{0}))> {
  using R = decltype(body(std::size_t{0}));
  std::vector<std::optional<R>> slots(n);
  for_each(n, [&](std::size_t i) { slots[i].emplace(body(i)); });
  std::vector<R> results;
  results.reserve(n);
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

// Like map for bodies returning std::expected<R, E>; the first error in input order wins.
template <class Body>
auto try_map(std::size_t n, Body&& body)
    -> std::expected<std::vector<typename decltype(body(std::size_t{0}))::value_type>,
                     typename decltype(body(std::size_t{0}))::error_type> {
  using Result = decltype(body(std::size_t{0}));
  using R = typename Result::value_type;
  std::vector<std::optional<Result>> slots(n);
  for_each(n, [&](std::size_t i) { slots[i].emplace(body(i)); });
  std::vector<R> results;
  results.reserve(n);
  for (auto& slot : slots) {
    if (!slot->has_value()) return std::unexpected(std::move(slot->error()));
    results.push_back(std::move(**slot));
  }
  return results;
}

}  // namespace nv::parallel
