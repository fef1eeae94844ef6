/*
 * Sets Python exceptions on behalf of native code, so callers must hold the interpreter lock. Both
 * raise_from and raise_panic build on raise: the first chains the pending exception as the cause,
 * the second takes its class from a OnceObject that creates it on first use.
 */
#include "bindings/core/errors.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace nv::py {

PyObject* raise(PyObject* type, std::string_view text) {
  PyObject* message = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  // Text that is not valid UTF-8 ends here, with the decoding error set instead of the requested
  // type.
  if (message == nullptr) return nullptr;
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  return nullptr;
}

PyObject* raise_from(PyObject* type, std::string_view text) {
  PyObject *cause_type, *cause_value, *cause_tb;
  PyErr_Fetch(&cause_type, &cause_value, &cause_tb);
  // With nothing pending, all three pointers are null and this acts as a plain raise.
  if (cause_type != nullptr) {
    PyErr_NormalizeException(&cause_type, &cause_value, &cause_tb);
    // Fetching splits the traceback from the exception, so it is reattached or the cause would
    // print without one.
    if (cause_tb != nullptr && cause_value != nullptr) PyException_SetTraceback(cause_value, cause_tb);
  }
  raise(type, text);
  if (cause_value != nullptr) {
    PyObject *new_type, *new_value, *new_tb;
    PyErr_Fetch(&new_type, &new_value, &new_tb);
    PyErr_NormalizeException(&new_type, &new_value, &new_tb);
    PyException_SetCause(new_value, cause_value);  // steals the cause
    // The fetched reference went to the cause, so the context needs a second one; cause_value is
    // therefore not released below.
    Py_INCREF(cause_value);
    PyException_SetContext(new_value, cause_value);  // steals
    PyErr_Restore(new_type, new_value, new_tb);
  }
  Py_XDECREF(cause_type);
  Py_XDECREF(cause_tb);
  return nullptr;
}

PyObject* ensure_error() {
  if (!PyErr_Occurred()) raise(PyExc_SystemError, "attempted to fetch exception but none was set");
  return nullptr;
}

PyObject* OnceObject::get(PyObject* (*create)()) {
  // Acquire pairs with the release store of 2, making the plain object_ write visible here.
  if (state_.load(std::memory_order_acquire) == 2) return object_;
  int expected = 0;
  if (state_.compare_exchange_strong(expected, 1)) {
    object_ = create();
    state_.store(2, std::memory_order_release);
    return object_;
  }
  PyThreadState* saved = PyEval_SaveThread();
  while (state_.load(std::memory_order_acquire) != 2) std::this_thread::yield();
  PyEval_RestoreThread(saved);
  return object_;
}

PyObject* panic_exception_type() {
  static OnceObject cell;
  return cell.get([] {
    return PyErr_NewExceptionWithDoc("_norvane.PanicException",
                                     "An internal fault of the native code; not meant to be caught.",
                                     PyExc_BaseException, nullptr);
  });
}

void raise_panic_at_boundary(const char* message) noexcept {
  try {
    raise_panic(message);
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

void raise_out_of_memory(const std::string* call) noexcept {
  // Building the text can itself throw, and an exception leaving a noexcept function would
  // terminate the process.
  try {
    const std::string text = "Out of memory in " + (call != nullptr ? *call : std::string("a native call"));
    PyErr_SetString(PyExc_MemoryError, text.c_str());
  } catch (...) {
    // No room even for the text: the interpreter's own MemoryError is all that can be said.
    PyErr_NoMemory();
  }
}

PyObject* raise_panic(std::string_view message) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return nullptr;
  return raise(type, message);
}

}  // namespace nv::py
