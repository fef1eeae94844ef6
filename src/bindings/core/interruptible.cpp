#include "bindings/core/interruptible.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

#include "bindings/log_bridge.hpp"

namespace nv::py::detail {

namespace {
// How long Ctrl-C may wait before its handler runs; each check holds the lock only briefly.
constexpr auto SIGNAL_POLL_INTERVAL = std::chrono::milliseconds(50);
}  // namespace

bool on_main_thread() {
  // A Ctrl-C pressed while the arguments were converted is still pending: its handler would run
  // inside the Python lookup below and be cleared there as a failed lookup, losing the Ctrl-C.
  // Run it here instead; only the main thread runs handlers, so a raise answers the question, and
  // the exception stays set for `run_watching_signals`, which then ends the call before the work
  // starts.
  // An interrupt a log handler raised earlier in the call is pending in the same sense.
  if (interrupt_raised()) return true;
  Ref threading(PyImport_ImportModule("threading"));
  Ref main = threading ? Ref(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
  Ref ident = main ? Ref(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  if (!ident) {
    // A signal arriving just now raised in the lookup: kept, as above.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return true;
    // Without the answer the call simply is not interruptible.
    PyErr_Clear();
    return false;
  }
  const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return main_ident == PyThread_get_thread_ident();
}

namespace {

// A thread kept for running the work of interruptible calls. A fresh thread per call would
// start with every thread-local memo of the native code cold (the frame rotations among them),
// which costs more than a short propagation itself; so finished runners wait for the next job.
// Both sides spin this long before sleeping: a short call (one propagation step) then costs
// no thread wake-up on either side, and the runner of a loop of calls picks the next at once.
constexpr auto SPIN_BEFORE_SLEEPING = std::chrono::microseconds(200);

template <class Ready>
bool spin_until(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + SPIN_BEFORE_SLEEPING;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Runner {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<const std::function<void()>*> job{nullptr};
  std::atomic<bool> done{false};

  void loop() {
    for (;;) {
      if (!spin_until([&] { return job.load(std::memory_order_acquire) != nullptr; })) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return job.load(std::memory_order_acquire) != nullptr; });
      }
      (*job.load(std::memory_order_acquire))();
      job.store(nullptr, std::memory_order_relaxed);
      {
        std::lock_guard lock(mutex);
        done.store(true, std::memory_order_release);
      }
      changed.notify_all();
    }
  }

  void start(const std::function<void()>* work) {
    {
      std::lock_guard lock(mutex);
      done.store(false, std::memory_order_relaxed);
      job.store(work, std::memory_order_release);
    }
    changed.notify_all();
  }
  bool finished() const { return done.load(std::memory_order_acquire); }
};

// Idle runners. Never destroyed, and replaced (the old ones leaked) in a forked child, where
// their threads no longer exist.
struct Idle {
  std::mutex mutex;
  std::vector<Runner*> runners;
};
Idle* idle = nullptr;
std::once_flag idle_ready;

void make_idle() { idle = new Idle; }

Idle& idle_runners() {
  std::call_once(idle_ready, [] {
    make_idle();
    pthread_atfork(nullptr, nullptr, make_idle);
  });
  return *idle;
}

// An idle runner, or a new one; nullptr when no thread can be started.
Runner* take_runner() {
  Idle& pool = idle_runners();
  {
    std::lock_guard lock(pool.mutex);
    if (!pool.runners.empty()) {
      Runner* runner = pool.runners.back();
      pool.runners.pop_back();
      return runner;
    }
  }
  auto* runner = new Runner;
  try {
    std::thread(&Runner::loop, runner).detach();
  } catch (const std::system_error&) {
    delete runner;
    return nullptr;
  }
  return runner;
}

void give_back(Runner* runner) {
  Idle& pool = idle_runners();
  std::lock_guard lock(pool.mutex);
  pool.runners.push_back(runner);
}

}  // namespace

bool run_watching_signals(const std::function<void()>& work, parallel::StopFlag& stop) {
  if (PyErr_Occurred() != nullptr) return false;  // a handler raised before the work started
  bool raised = false;
  PyThreadState* state = PyEval_SaveThread();
  Runner* runner = take_runner();
  if (runner == nullptr) {
    work();
    PyEval_RestoreThread(state);
    log_bridge::drain_and_settle();
    return !log_bridge::raise_kept_interrupt();
  }
  runner->start(&work);
  if (!spin_until([&] { return runner->finished(); })) {
    std::unique_lock lock(runner->mutex);
    while (!runner->changed.wait_for(lock, SIGNAL_POLL_INTERVAL, [&] { return runner->finished(); })) {
      if (raised) continue;  // stopping: only the end of the work is awaited now
      lock.unlock();
      PyEval_RestoreThread(state);
      // Handlers run here: Ctrl-C's raises KeyboardInterrupt and stays pending in this thread.
      // The work's log records are left to the forwarding thread meanwhile: handing some over
      // here while it holds others would change their order.
      if (interrupt_raised()) {
        raised = true;
        stop.request();
      }
      state = PyEval_SaveThread();
      lock.lock();
    }
  }
  give_back(runner);
  PyEval_RestoreThread(state);
  // The records the work logged reach Python logging before the call returns. After Ctrl-C the
  // ones still queued are dropped instead (no Python code runs with the handler's exception
  // pending): the interrupt does not wait for slow handlers.
  log_bridge::drain_and_settle(raised);
  if (raised) return false;
  // A handler that took those records may have run Ctrl-C's handler: the finished work's result
  // gives way to the interrupt.
  if (log_bridge::raise_kept_interrupt()) {
    stop.request();
    return false;
  }
  return true;
}

}  // namespace nv::py::detail
