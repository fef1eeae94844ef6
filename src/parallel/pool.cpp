#include "parallel/pool.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <tbb/global_control.h>

namespace nv::parallel {

namespace detail {
thread_local int pool_work_depth = 0;
}

namespace {

std::mutex build_mutex;
std::atomic<tbb::task_arena*> arena{nullptr};


tbb::task_arena* build_locked(std::size_t threads) {
  if (threads == 0) threads = default_thread_count();
  // The control object lives as long as the process: it caps the scheduler's worker count
  // to the pool size the caller asked for.
  new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads);
  auto* built = new tbb::task_arena(static_cast<int>(threads));
  built->initialize();
  arena.store(built, std::memory_order_release);
  return built;
}

}  // namespace

std::size_t default_thread_count() {
  unsigned cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 1 : cpus;
}

std::expected<void, std::string> build_global_pool(std::size_t threads) {
  if (on_pool_thread()) return std::unexpected(std::string("The current thread is already part of another thread pool."));
  std::lock_guard lock(build_mutex);
  if (arena.load(std::memory_order_acquire) != nullptr)
    return std::unexpected(std::string("The global thread pool has already been initialized."));
  try {
    build_locked(threads);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

tbb::task_arena& global_arena() {
  if (auto* built = arena.load(std::memory_order_acquire)) return *built;
  std::lock_guard lock(build_mutex);
  if (auto* built = arena.load(std::memory_order_acquire)) return *built;
  return *build_locked(0);
}

std::size_t thread_count() {
  if (on_pool_thread()) return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  return static_cast<std::size_t>(global_arena().max_concurrency());
}

}  // namespace nv::parallel
