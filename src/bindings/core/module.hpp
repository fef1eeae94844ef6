// Registration of everything a module exposes; each name is appended to the module's __all__
// in registration order. All return false with the Python error set on failure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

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

// Adds the NV_PY_CLASS classes placed in `submodule`, in the order of `names`: the submodule's
// class list, one per submodule, in the order its __all__ takes. A name that no block of the
// submodule defines, a name two blocks define, or a class listed twice stops the import with
// PanicException naming it.
bool add_classes(PyObject* module, const char* submodule, std::initializer_list<const char*> names);
// Adds function records in the order of `names` (the order the submodule's __all__ takes), each
// found by its Python name among `groups`, the record arrays of the submodule's binding files. A
// name that no record has stops the import with PanicException; a record that failed to bind
// (nullptr) gives its pending error.
bool add_functions(PyObject* module, std::initializer_list<std::span<PyMethodDef* const>> groups,
                   std::initializer_list<const char*> names);
// After every builder ran: PanicException naming the NV_PY_CLASS classes that no list names.
bool check_every_class_added();

// A submodule builder: creates the module named `name`, runs `fill` on it and attaches it.
bool build_submodule(PyObject* root, const char* name, bool (*fill)(PyObject* module));

}  // namespace nv::py
