// Registration of everything a module exposes; each name is appended to the module's __all__
// in registration order. All return false with the Python error set on failure.
#pragma once

#include <climits>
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

// Adds the NV_PY_CLASS classes placed in `submodule` whose position lies in [first, last], in
// ascending position; a range lets functions or constants stand between groups of classes.
// Two classes at one position stop the import with PanicException.
bool add_classes(PyObject* module, const char* submodule, int first = INT_MIN, int last = INT_MAX);
// After every builder ran: PanicException naming the NV_PY_CLASS classes no builder added.
bool check_every_class_added();

// A submodule builder: creates the module named `name`, runs `fill` on it and attaches it.
bool build_submodule(PyObject* root, const char* name, bool (*fill)(PyObject* module));

}  // namespace nv::py
