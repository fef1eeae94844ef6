#include "bindings/log_bridge.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "log/log.hpp"

namespace nv::py {

namespace {
thread_local int lock_released_depth = 0;
}

AllowThreads::AllowThreads() : state_(PyEval_SaveThread()) { ++lock_released_depth; }

AllowThreads::~AllowThreads() {
  PyEval_RestoreThread(state_);
  --lock_released_depth;
  log_bridge::drain_and_settle();
}

}  // namespace nv::py

namespace nv::py::log_bridge {

namespace detail {
constinit thread_local PyObject* kept_interrupt_type = nullptr;
}  // namespace detail

namespace {

constinit thread_local PyObject* kept_interrupt_value = nullptr;
constinit thread_local PyObject* kept_interrupt_traceback = nullptr;

// Keeps the exception set on this thread for the caller (the first one; a later one is dropped,
// one interrupt is enough).
void keep_raised_interrupt() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (detail::kept_interrupt_type != nullptr) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return;
  }
  detail::kept_interrupt_type = type;
  kept_interrupt_value = value;
  kept_interrupt_traceback = traceback;
}

// Ends a failed call into Python logging: a handler's Exception is dropped, an interrupt is kept
// for the caller.
void settle_failed_forwarding() {
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return;
  }
  keep_raised_interrupt();
}

void drop_kept_interrupt() {
  Py_XDECREF(std::exchange(detail::kept_interrupt_type, nullptr));
  Py_XDECREF(std::exchange(kept_interrupt_value, nullptr));
  Py_XDECREF(std::exchange(kept_interrupt_traceback, nullptr));
}

std::atomic<bool> interpreter_finalizing{false};
PyObject* logging_module = nullptr;  // strong reference for the life of the process

struct Record {
  log::Level level;
  std::string target;
  std::string message;
};

// Never destroyed: the forwarding thread may still wait on the condition variable when the
// process exits, and destroying a condition variable with a waiter blocks forever.
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Record> records;
  std::once_flag forwarder_started;
  // True while one thread hands queued records to Python logging. Only that thread takes
  // records from the queue, so they arrive in the order they were logged: Python code in a
  // handler may let another thread run, and a second thread draining meanwhile would overtake
  // the record still on its way. A record can also be on its way after the queue looks empty.
  bool draining = false;
  std::condition_variable settled;
};
Queue& pending = *new Queue;

// With an interrupt waiting for the caller, the records still queued are dropped: handing each
// to a slow handler first (a file on a network share, a remote collector) would hold Ctrl-C
// back for seconds, and a user who pressed it wants the call to end now. A record a thread is
// handing over already still reaches its handlers.
void drop_queued_records() {
  std::lock_guard lock(pending.mutex);
  pending.records.clear();
}

// How long a caller waiting for another thread's forwarding sleeps between two looks at the
// signal handlers, so that Ctrl-C during the wait ends it.
constexpr auto SETTLE_SIGNAL_POLL = std::chrono::milliseconds(50);
// The longest such a wait lasts.
constexpr auto SETTLE_WAIT = std::chrono::seconds(5);

struct CachedLogger {
  PyObject* logger;
  int effective_level;
};
// Touched only with the interpreter lock held.
std::unordered_map<std::string, CachedLogger>* logger_cache = nullptr;

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return 40;
    case log::Level::Warn:
      return 30;
    case log::Level::Info:
      return 20;
    case log::Level::Debug:
      return 10;
    case log::Level::Trace:
      return 5;
    default:
      return 0;
  }
}

thread_local bool forwarding_here = false;

bool holds_interpreter_lock() { return lock_released_depth == 0 && PyGILState_GetThisThreadState() != nullptr; }

void forward(const Record& record) {
  if (interpreter_finalizing.load(std::memory_order_acquire)) return;
  if (logger_cache == nullptr) logger_cache = new std::unordered_map<std::string, CachedLogger>();
  auto found = logger_cache->find(record.target);
  if (found == logger_cache->end()) {
    std::string name = record.target;
    for (std::size_t at = name.find("::"); at != std::string::npos; at = name.find("::", at + 1))
      name.replace(at, 2, ".");
    PyObject* logger = PyObject_CallMethod(logging_module, "getLogger", "s", name.c_str());
    if (logger == nullptr) {
      settle_failed_forwarding();
      return;
    }
    Ref level(PyObject_CallMethod(logger, "getEffectiveLevel", nullptr));
    long effective = level ? PyLong_AsLong(level.get()) : 0;
    if (PyErr_Occurred()) settle_failed_forwarding();
    found = logger_cache->emplace(record.target, CachedLogger{logger, static_cast<int>(effective)}).first;
  }
  int level = python_level(record.level);
  if (level < found->second.effective_level) return;
  Ref result(PyObject_CallMethod(found->second.logger, "log", "is#", level, record.message.data(),
                                 static_cast<Py_ssize_t>(record.message.size())));
  if (!result) settle_failed_forwarding();
}

void forwarder_loop() {
  for (;;) {
    {
      std::unique_lock lock(pending.mutex);
      pending.ready.wait(lock, [] { return !pending.records.empty(); });
      if (interpreter_finalizing.load(std::memory_order_acquire)) {
        pending.records.clear();
        continue;
      }
    }
    PyGILState_STATE state = PyGILState_Ensure();
    drain();
    // No call of a caller waits on this thread for what its handlers raised.
    drop_kept_interrupt();
    PyGILState_Release(state);
  }
}

void sink(log::Level level, std::string_view target, std::string_view message) {
  if (interpreter_finalizing.load(std::memory_order_acquire)) return;
  Record record{level, std::string(target), std::string(message)};
  if (holds_interpreter_lock() && forwarding_here) {
    // Logged from inside a handler: the thread handing records over cannot wait for itself.
    forward(record);
    return;
  }
  {
    std::lock_guard lock(pending.mutex);
    pending.records.push_back(std::move(record));
  }
  if (holds_interpreter_lock()) {
    // Handed over now, behind what is queued; when another thread is handing records over, it
    // takes this one in its turn (it only stops once the queue is empty).
    drain();
    return;
  }
  try {
    std::call_once(pending.forwarder_started, [] { std::thread(forwarder_loop).detach(); });
  } catch (const std::system_error&) {
    // A log call never fails its caller (which may be a pool worker). Without the forwarding
    // thread, which the next record tries to start again, the record waits in the queue for
    // the next thread that takes the interpreter lock back.
  }
  pending.ready.notify_one();
}

}  // namespace

bool install(bool& installed) {
  installed = false;
  Ref logging(PyImport_ImportModule("logging"));
  if (!logging) return false;
  // Another copy of the module installed the sink first: that one forwards the records.
  if (!log::install_sink(&sink)) return true;
  logging_module = logging.release();
  log::set_max_level(log::Level::Info);
  installed = true;
  return true;
}

void drain() {
  {
    std::lock_guard lock(pending.mutex);
    // Another thread is handing records over (this one, from inside a handler, included): it
    // takes the rest in order.
    if (pending.draining) return;
    pending.draining = true;
  }
  for (;;) {
    Record record;
    {
      std::lock_guard lock(pending.mutex);
      if (pending.records.empty()) {
        pending.draining = false;
        break;
      }
      record = std::move(pending.records.front());
      pending.records.pop_front();
    }
    bool outer = forwarding_here;
    forwarding_here = true;
    forward(record);
    forwarding_here = outer;
    // A handler ran Ctrl-C's handler: the caller raises its interrupt without the rest.
    if (interrupt_kept()) drop_queued_records();
  }
  pending.settled.notify_all();
}

void drain_and_settle(bool interrupt_pending) {
  if (interrupt_pending || interrupt_kept()) {
    drop_queued_records();
    return;
  }
  drain();
  // A native call that logged without the lock returns only once its records have reached
  // Python logging, including those another thread took from the queue and is still handing
  // over. That thread needs the interpreter lock to finish, so wait with the lock released; a
  // thread that is itself inside a handler never waits (it would wait for itself).
  if (forwarding_here || interrupt_kept()) return;
  {
    std::lock_guard lock(pending.mutex);
    if (!pending.draining && pending.records.empty()) return;
  }
  // The wait is cut into short slices with the pending signal handlers run between them: Ctrl-C
  // while another thread feeds a slow handler ends the wait at once, its interrupt kept for the
  // caller and the records still queued dropped.
  const auto deadline = std::chrono::steady_clock::now() + SETTLE_WAIT;
  for (;;) {
    PyThreadState* state = PyEval_SaveThread();
    bool settled = false;
    {
      std::unique_lock lock(pending.mutex);
      settled = pending.settled.wait_for(lock, SETTLE_SIGNAL_POLL, [] { return !pending.draining; });
    }
    PyEval_RestoreThread(state);
    if (settled || std::chrono::steady_clock::now() >= deadline) break;
    if (PyErr_Occurred() == nullptr && PyErr_CheckSignals() < 0) {
      keep_raised_interrupt();
      drop_queued_records();
      return;
    }
  }
  drain();
}

bool raise_kept_interrupt() {
  if (detail::kept_interrupt_type == nullptr) return false;
  if (PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception)) {
    drop_kept_interrupt();
    return true;
  }
  PyErr_Restore(std::exchange(detail::kept_interrupt_type, nullptr), std::exchange(kept_interrupt_value, nullptr),
                std::exchange(kept_interrupt_traceback, nullptr));
  return true;
}

void mark_finalizing() { interpreter_finalizing.store(true, std::memory_order_release); }

bool finalizing() { return interpreter_finalizing.load(std::memory_order_acquire); }

}  // namespace nv::py::log_bridge
