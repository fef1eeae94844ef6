#include "parallel/load_gate.hpp"

namespace nv::parallel {

LoadGate::Turn LoadGate::enter() {
  const bool on_pool = on_pool_thread();
  std::unique_lock lock(mutex_);
  if (!loading_) {
    loading_ = true;
    loader_on_pool_ = on_pool;
    return Turn(this, Role::Load);
  }
  // A pool thread waiting here for a loader outside the pool could hold the place in the pool
  // that loader's own loops need.
  if (on_pool && !loader_on_pool_) return Turn(nullptr, Role::LoadCopy);
  const unsigned long long seen = generation_;
  ended_.wait(lock, [&] { return generation_ != seen; });
  return Turn(nullptr, Role::Waited);
}

void LoadGate::Turn::done() {
  if (gate_ == nullptr) return;
  LoadGate* gate = std::exchange(gate_, nullptr);
  {
    std::lock_guard lock(gate->mutex_);
    gate->loading_ = false;
    ++gate->generation_;
  }
  gate->ended_.notify_all();
}

}  // namespace nv::parallel
