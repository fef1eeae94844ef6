// Registration of everything a module exposes; each name is appended to the module's __all__
// in registration order. All return false with the Python error set on failure.
#pragma once

#include <cstdint>

#include "bindings/core/class.hpp"

namespace nv::py {

// Steals `value`.
bool add(PyObject* module, const char* name, PyObject* value);
// The function's __module__ is the module's __name__, or `module_name` when given.
bool add_function(PyObject* module, PyMethodDef* def, const char* module_name = nullptr);
bool add_submodule(PyObject* parent, PyObject* child);
bool add_float_constant(PyObject* module, const char* name, double value);
bool add_int_constant(PyObject* module, const char* name, std::uint64_t value);
bool add_text_constant(PyObject* module, const char* name, const char* value);
bool add_exception_type(PyObject* module, PyObject* type);

bool add_type(PyObject* module, TypeCell& cell);

template <BoundClass T>
bool add_class(PyObject* module) {
  return add_type(module, Bound<T>::cell());
}

// A submodule builder: creates the module named `name`, runs `fill` on it and attaches it.
bool build_submodule(PyObject* root, const char* name, bool (*fill)(PyObject* module));

}  // namespace nv::py
