// Turning native errors into Python exceptions, and internal faults into PanicException.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "bindings/core/python.hpp"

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

// Which Python exception an error type becomes; ValueError unless specialised.
template <class E>
struct ErrorKind {
  static PyObject* exception(const E&) { return PyExc_ValueError; }
};

// Every native error type has a display text: `std::string to_string() const`.
template <class E>
PyObject* raise_error(const E& error) {
  return raise(ErrorKind<E>::exception(error), error.to_string());
}

inline PyObject* raise_error(const std::string& text) { return raise(PyExc_ValueError, text); }

// Runs a slot body; a C++ exception that escapes it becomes PanicException with its message.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& error) {
    raise_panic(error.what());
  } catch (...) {
    raise_panic("unknown native fault");
  }
  if constexpr (std::is_pointer_v<decltype(body())>) {
    return nullptr;
  } else {
    return static_cast<decltype(body())>(-1);
  }
}

}  // namespace nv::py
