// First loads of lazily loaded tables that may be reached from inside parallel loops.
//
// A table is often first needed by the bodies of a parallel loop, and its loader may run
// parallel loops of its own. Two rules keep that free of deadlock:
// - No lock is held while a load runs. Threads that find a load under way wait on the gate,
//   which they leave as soon as the load ends.
// - A load runs `isolated`: on a pool thread, the thread waiting for its own loop's work runs
//   only that work, never an unrelated body of the outer loop that might need the same table.
//   So a load started on a pool thread finishes with that thread alone if every other thread
//   waits for it.
// A thread outside the pool has no place in the pool of its own: its loops need free pool
// threads. So pool threads never wait for a load started outside the pool; they load a copy
// themselves (the caller keeps the first one published), and the outside load always finds
// pool threads that become free.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#include <tbb/task_arena.h>

#include "parallel/pool.hpp"

namespace nv::parallel {

// Runs `work` on the calling thread; pool work it starts from a pool thread is isolated (see
// above). Returns what `work` returns.
template <class Work>
decltype(auto) isolated(Work&& work) {
  if (!on_pool_thread()) return std::forward<Work>(work)();
  return tbb::this_task_arena::isolate(std::forward<Work>(work));
}

// The coordination of one table's first load. Use:
//   for (;;) { if (published) return it;
//              auto turn = gate.enter();
//              if (turn == Waited) continue;
//              load with `isolated`, publish (first one wins), then turn.done(); return; }
class LoadGate {
 public:
  enum class Role {
    Load,      // this thread loads; the turn wakes the waiters when it ends
    LoadCopy,  // a load started outside the pool is under way; this pool thread loads its own copy
    Waited,    // a load ended meanwhile (it may have failed): look again
  };

  // One thread's turn at the gate. A `Load` turn ends the load when it is finished or dropped.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), role_(other.role_) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn() { done(); }

    Role role() const { return role_; }
    // Ends a `Load` turn: the waiters look again. Call it after publishing the table.
    void done();

   private:
    friend class LoadGate;
    Turn(LoadGate* gate, Role role) : gate_(gate), role_(role) {}
    LoadGate* gate_;  // set only for a `Load` turn not yet ended
    Role role_;
  };

  // Claims the load when none is under way, else waits for the one under way (or, on a pool
  // thread with a load started outside the pool, returns at once with `LoadCopy`).
  Turn enter();

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool loading_ = false;
  bool loader_on_pool_ = false;
  unsigned long long generation_ = 0;  // loads ended so far
};

}  // namespace nv::parallel
