// Turning native errors into Python exceptions, and internal faults into PanicException.
#pragma once

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bindings/core/python.hpp"
#include "bindings/log_bridge.hpp"
#include "core/allocation_failure.hpp"
#include "core/error.hpp"

namespace nv::py {

// Sets `type` with `text` and returns nullptr, so `return raise(...)` ends a slot function.
PyObject* raise(PyObject* type, std::string_view text);

// Sets `type` with `text` whose __cause__ is the currently pending exception.
PyObject* raise_from(PyObject* type, std::string_view text);

// "attempted to fetch exception but none was set" when the interpreter failed silently.
PyObject* ensure_error();

// The BaseException subclass that carries internal faults to Python (created once).
PyObject* panic_exception_type();
PyObject* raise_panic(std::string_view message);

// Which Python exception an error type becomes: the case the error names for itself (its
// `error_kind`, src/core/error.hpp): a failure is RuntimeError, an invalid argument ValueError.
// Specialised only where the Python class is not one of the two (an operating-system error).
template <class E>
struct ErrorKind {
  static_assert(TypedError<E>, "declare `Error::Kind error_kind(const E&)` beside the error type");
  static PyObject* exception(const E& error) {
    return error_kind(error) == Error::Kind::Failure ? PyExc_RuntimeError : PyExc_ValueError;
  }
};

// Every native error type has a display text: `std::string to_string() const`.
template <class E>
PyObject* raise_error(const E& error) {
  return raise(ErrorKind<E>::exception(error), error.to_string());
}

inline PyObject* raise_error(const std::string& text) { return raise(PyExc_ValueError, text); }

// An error of the binding itself that names its exception class: a lambda returns
// std::unexpected(PythonError{PyExc_IndexError, "index out of range"}).
struct PythonError {
  PyObject* type;
  std::string text;
  std::string to_string() const { return text; }

  // A native error passed on as it is (the exception its case names), from a lambda that also
  // reports errors of its own.
  template <class E>
  static PythonError from(const E& error) {
    return {ErrorKind<E>::exception(error), error.to_string()};
  }
  // A native error raised as the exception an entry point's contract fixes for every failure,
  // whatever its case (the angles-only solves raise ValueError for a solve that did not settle
  // as for a bad input). Only where that contract is written down; elsewhere use from().
  template <class E>
  static PythonError as(PyObject* contract_type, const E& error) {
    return {contract_type, error.to_string()};
  }
};
template <>
struct ErrorKind<PythonError> {
  static PyObject* exception(const PythonError& error) { return error.type; }
};
// The Python exception is already set (a signal handler raised while native work ran): a lambda
// returns std::unexpected(PythonErrorSet{}) and the exception reaches the caller unchanged.
struct PythonErrorSet {
  std::string to_string() const { return {}; }
  operator PythonError() const { return {nullptr, {}}; }
};
inline PyObject* raise_error(const PythonErrorSet&) { return ensure_error(); }

// A PythonError without a type stands for an exception already set, as PythonErrorSet does.
inline PyObject* raise_error(const PythonError& error) {
  return error.type == nullptr ? ensure_error() : raise(error.type, error.text);
}

// Raises PanicException from the boundary guard; a fault while doing so ends the process with
// "uncaught panic at ffi boundary" (nothing sound is left to report it to Python).
void raise_panic_at_boundary(const char* message) noexcept;

// A process-wide Python object made once, under the interpreter lock, on first use. A thread
// that finds the creation under way in another thread waits with the lock released, so it never
// blocks the creator (which may drop the lock inside the interpreter). A failed creation is not
// retried: every later use gets nullptr.
class OnceObject {
 public:
  PyObject* get(PyObject* (*create)());

 private:
  std::atomic<int> state_{0};  // 0 empty, 1 being created, 2 done
  PyObject* object_ = nullptr;
};

// Sets MemoryError for an allocation failure that no inner call named: "Out of memory in
// {call}" (the bound call's name, such as "Satellite.get_plot_data()"), or "Out of memory in a
// native call" when the slot has no name. Never an empty MemoryError, which says nothing of
// what was asked for.
void raise_out_of_memory(const std::string* call) noexcept;

// Runs the pending signal handlers; true, with the exception set, when one raised or when an
// interrupt raised inside log forwarding was kept meanwhile. The one test for Ctrl-C of code
// that holds the interpreter lock.
inline bool interrupt_raised() { return PyErr_CheckSignals() < 0 || log_bridge::raise_kept_interrupt(); }

// The result of a slot body, unless a Python log handler raised an interrupt (Ctrl-C's
// KeyboardInterrupt) while the call forwarded its records: then the result is dropped and the
// interrupt raised in its place, so that Ctrl-C reaches the caller from every call that logs.
template <class R>
R unless_interrupt_kept(R result) noexcept {
  if (!log_bridge::interrupt_kept()) [[likely]]
    return result;
  if constexpr (std::is_pointer_v<R>) {
    Py_XDECREF(result);
    log_bridge::raise_kept_interrupt();
    return nullptr;
  } else {
    log_bridge::raise_kept_interrupt();
    return static_cast<R>(-1);
  }
}

// Runs a slot body; a C++ exception that escapes it becomes PanicException with its message,
// except running out of memory, which is MemoryError as it is for the interpreter's own objects
// (with the text naming what was being allocated when the native code gave one, else the call
// it happened in). A container grown past its maximum size counts as running out of memory.
template <class F>
auto guarded(F&& body, const std::string* call = nullptr) noexcept -> decltype(body()) {
  try {
    return unless_interrupt_kept(body());
  } catch (const AllocationFailure& failure) {
    PyErr_SetString(PyExc_MemoryError, failure.what());
  } catch (const std::bad_alloc&) {
    raise_out_of_memory(call);
  } catch (const std::length_error&) {
    raise_out_of_memory(call);
  } catch (const std::exception& error) {
    raise_panic_at_boundary(error.what());
  } catch (...) {
    raise_panic_at_boundary("unknown native fault");
  }
  // An interrupt kept before the fault wins over the fault's MemoryError.
  log_bridge::raise_kept_interrupt();
  if constexpr (std::is_pointer_v<decltype(body())>) {
    return nullptr;
  } else {
    return static_cast<decltype(body())>(-1);
  }
}

}  // namespace nv::py
