#include "bindings/core/interruptible.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "bindings/log_bridge.hpp"

namespace nv::py::detail {

namespace {
// How long Ctrl-C may wait before its handler runs; each check holds the lock only briefly.
constexpr auto signal_poll_interval = std::chrono::milliseconds(50);
}  // namespace

bool on_main_thread() {
  Ref threading(PyImport_ImportModule("threading"));
  Ref main = threading ? Ref(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
  Ref ident = main ? Ref(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  if (!ident) {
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

bool run_watching_signals(const std::function<void()>& work, parallel::StopFlag& stop) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  } done;
  bool raised = false;
  PyThreadState* state = PyEval_SaveThread();
  std::thread worker;
  try {
    worker = std::thread([&] {
      work();
      {
        std::lock_guard lock(done.mutex);
        done.done = true;
      }
      done.changed.notify_all();
    });
  } catch (const std::system_error&) {
    work();
    PyEval_RestoreThread(state);
    log_bridge::drain_and_settle();
    return true;
  }
  {
    std::unique_lock lock(done.mutex);
    while (!done.changed.wait_for(lock, signal_poll_interval, [&] { return done.done; })) {
      if (raised) continue;  // stopping: only the end of the work is awaited now
      lock.unlock();
      PyEval_RestoreThread(state);
      // Handlers run here: Ctrl-C's raises KeyboardInterrupt and stays pending in this thread.
      // The work's log records are left to the forwarding thread meanwhile: handing some over
      // here while it holds others would change their order.
      if (PyErr_CheckSignals() < 0) {
        raised = true;
        stop.request();
      }
      state = PyEval_SaveThread();
      lock.lock();
    }
  }
  worker.join();
  PyEval_RestoreThread(state);
  // The records the work logged reach Python logging before the call returns, with the
  // handler's exception set aside meanwhile (no Python code may run with one pending).
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  if (raised) PyErr_Fetch(&type, &value, &traceback);
  log_bridge::drain_and_settle();
  if (raised) PyErr_Restore(type, value, traceback);
  return !raised;
}

}  // namespace nv::py::detail
