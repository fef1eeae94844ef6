#include "parallel/pool.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <fstream>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <tbb/global_control.h>

#include "log/log.hpp"

namespace nv::parallel {

namespace detail {
constinit thread_local int pool_work_depth = 0;
constinit thread_local const StopFlag* current_stop_flag = nullptr;
}  // namespace detail

namespace {

std::mutex build_mutex;
std::atomic<tbb::task_arena*> arena{nullptr};
// Held, never freed, so that it stays reachable (nothing else reads it).
std::atomic<tbb::global_control*> control{nullptr};

std::string system_text(int code) { return std::system_category().message(code); }

std::size_t read_limit(const char* path) {
  std::ifstream file(path);
  unsigned long long value = 0;
  if (file >> value && value > 0) return static_cast<std::size_t>(value);
  return SIZE_MAX;
}

// No more threads than this can run in the process at once: the kernel's limits on threads and
// on thread ids, the per-user process limit (which binds only unprivileged users), and the
// scheduler's int-sized concurrency. A larger request is refused without starting anything.
std::size_t thread_ceiling() {
  std::size_t ceiling = INT_MAX;
  ceiling = std::min(ceiling, read_limit("/proc/sys/kernel/threads-max"));
  ceiling = std::min(ceiling, read_limit("/proc/sys/kernel/pid_max"));
  rlimit processes{};
  if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY)
    ceiling = std::min(ceiling, static_cast<std::size_t>(processes.rlim_cur));
  return ceiling;
}

struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};

void* wait_at_gate(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  std::unique_lock lock(gate->mutex);
  gate->opened.wait(lock, [gate] { return gate->open; });
  return nullptr;
}

// The scheduler starts its workers lazily, from inside its own threads, and ends the process
// when the system refuses one. So the same number of threads, with the workers' stack size, are
// first started here and held until all run; the system's refusal comes back as its text.
std::expected<void, std::string> probe_thread_start(std::size_t count) {
  const auto stack_size = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return std::unexpected(system_text(error));
  if (stack_size > 0) pthread_attr_setstacksize(&attributes, stack_size);
  Gate gate;
  std::vector<pthread_t> started;
  int error = 0;
  while (started.size() < count) {
    try {
      started.emplace_back();
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
      break;
    }
    error = pthread_create(&started.back(), &attributes, wait_at_gate, &gate);
    if (error != 0) {
      started.pop_back();
      break;
    }
  }
  pthread_attr_destroy(&attributes);
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.opened.notify_all();
  for (pthread_t thread : started) pthread_join(thread, nullptr);
  if (error != 0) return std::unexpected(system_text(error));
  return {};
}

// Has every worker of the arena start now rather than at the first parallel loop: one task per
// thread, each waiting until all threads hold one. The wait is bounded, so a scheduler that
// grants fewer workers delays the build but never hangs it.
//
// Each worker also reaches the thread-local storage of this library and of the C++ runtime now.
// A library loaded at run time gets a thread's block at that thread's first access, and the C
// library ends the process when that allocation fails: a worker first used under an address-space
// limit would end it, where any later allocation fails as a MemoryError.
void start_workers(tbb::task_arena& built, std::size_t threads) {
  if (threads < 2) return;
  std::atomic<std::size_t> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  built.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, threads, 1),
        [&](const tbb::blocked_range<std::size_t>&) {
          detail::PoolWorkScope scope;
          static_cast<void>(std::uncaught_exceptions());
          arrived.fetch_add(1);
          while (arrived.load() < threads && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        },
        tbb::simple_partitioner());
  });
}

std::expected<tbb::task_arena*, std::string> build_locked(std::size_t threads) {
  if (threads == 0) threads = default_thread_count();
  // The calling thread works in the arena too, so one thread fewer is started.
  if (threads > 1) {
    if (threads > thread_ceiling()) return std::unexpected(system_text(EAGAIN));
    if (auto probed = probe_thread_start(threads - 1); !probed) return std::unexpected(probed.error());
  }
  // The control object lives as long as the process: it caps the scheduler's worker count
  // to the pool size the caller asked for.
  control.store(new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads),
                std::memory_order_release);
  auto* built = new tbb::task_arena(static_cast<int>(threads));
  built->initialize();
  start_workers(*built, threads);
  arena.store(built, std::memory_order_release);
  return built;
}

}  // namespace

std::size_t default_thread_count() {
  unsigned cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 1 : cpus;
}

std::expected<void, Error> build_global_pool(std::size_t threads) {
  // Every refusal is a failure of the call, not of its count: the pool exists already, or the
  // system would not start the workers.
  if (on_pool_thread())
    return std::unexpected(Error::failure("The current thread is already part of another thread pool."));
  std::lock_guard lock(build_mutex);
  if (arena.load(std::memory_order_acquire) != nullptr)
    return std::unexpected(Error::failure("The global thread pool has already been initialized."));
  try {
    if (auto built = build_locked(threads); !built) return std::unexpected(Error::failure(std::move(built.error())));
  } catch (const std::exception& error) {
    return std::unexpected(Error::failure(error.what()));
  }
  return {};
}

tbb::task_arena& global_arena() {
  if (auto* built = arena.load(std::memory_order_acquire)) return *built;
  std::lock_guard lock(build_mutex);
  if (auto* built = arena.load(std::memory_order_acquire)) return *built;
  auto built = build_locked(0);
  if (built) return **built;
  // Parallel work has no way to report this, and the calling thread alone still computes
  // every result.
  NV_WARN("norvane::parallel",
          "could not start the default thread pool's workers ({}); parallel work runs on "
          "the calling thread",
          built.error());
  return **build_locked(1);
}

std::size_t thread_count() {
  if (on_pool_thread()) return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  return static_cast<std::size_t>(global_arena().max_concurrency());
}

}  // namespace nv::parallel
