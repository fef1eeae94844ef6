/*
 * Fills Python modules with functions, submodules, constants, exceptions and classes, keeping
 * `__all__` in step with the attributes. Every registration ends in `add`, which consumes one
 * reference to the object, so helpers holding a borrowed or shared object take an extra reference
 * first. The list-driven helpers look names up among registered class cells or function records
 * and stop at the first failure. `add_type` marks each cell it places, and
 * `check_every_class_added` relies on those marks, so it must run after all the builders.
 */
#include "bindings/core/module.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace nv::py {

// The reference is dropped on every path, failures included, because `owned` holds it and the
// module takes its own. A null `value` returns false and leaves the error of whoever failed to
// create it pending.
bool add(PyObject* module, const char* name, PyObject* value) {
  Ref owned(value);
  if (value == nullptr) return false;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    // Only a missing attribute means the list has yet to be created; any other error is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return false;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return false;
    }
  }
  Ref all_ref(all);
  if (!PyList_Check(all)) {
    raise_cast_error(all, "PyList");
    return false;
  }
  PyObject* name_object = PyUnicode_FromString(name);
  if (name_object == nullptr || PyList_Append(all, name_object) < 0) {
    // PyList_Append takes its own reference, so this one is released on success and on failure
    // alike.
    Py_XDECREF(name_object);
    PyErr_Clear();
    raise_panic("could not append __name__ to __all__");
    return false;
  }
  Py_DECREF(name_object);
  return PyObject_SetAttrString(module, name, value) == 0;
}

bool add_function(PyObject* module, PyMethodDef* def, const char* name_override) {
  if (def == nullptr) return false;  // the binding's fault is pending
  PyObject* module_name =
      name_override != nullptr ? PyUnicode_FromString(name_override) : PyModule_GetNameObject(module);
  if (module_name == nullptr) return false;
  // The function object keeps the `def` pointer rather than a copy, so the record must outlive it.
  PyObject* function = PyCFunction_NewEx(def, module, module_name);
  Py_DECREF(module_name);
  if (function == nullptr) return false;
  PyObject* name = PyObject_GetAttrString(function, "__name__");
  if (name == nullptr || !PyUnicode_Check(name)) {
    Py_XDECREF(name);
    Py_DECREF(function);
    if (!PyErr_Occurred()) raise(PyExc_TypeError, "function __name__ is not a str");
    return false;
  }
  // The text lives inside `name`, which is therefore released only after `add` has used it.
  const char* text = PyUnicode_AsUTF8AndSize(name, nullptr);
  bool ok = text != nullptr && add(module, text, function);
  Py_DECREF(name);
  return ok;
}

bool add_submodule(PyObject* parent, PyObject* child) {
  const char* name = PyModule_GetName(child);
  if (name == nullptr) return false;
  // `add` consumes a reference, and the caller still owns the one it passed in.
  Py_INCREF(child);
  return add(parent, name, child);
}

bool add_float_constant(PyObject* module, const char* name, double value) {
  PyObject* object = PyFloat_FromDouble(value);
  if (object == nullptr) return raise_panic("could not create a float constant"), false;
  return add(module, name, object);
}

bool add_int_constant(PyObject* module, const char* name, std::uint64_t value) {
  PyObject* object = PyLong_FromUnsignedLongLong(value);
  if (object == nullptr) return raise_panic("could not create an int constant"), false;
  return add(module, name, object);
}

bool add_text_constant(PyObject* module, const char* name, const char* value) {
  PyObject* object = PyUnicode_FromString(value);
  if (object == nullptr) return raise_panic("could not create a str constant"), false;
  return add(module, name, object);
}

// The attribute name is fixed here, whatever name the type itself carries.
bool add_exception_type(PyObject* module, PyObject* type) {
  if (type == nullptr) return false;
  Py_INCREF(type);
  return add(module, "BurnScheduleSearchError", type);
}

bool add_type(PyObject* module, TypeCell& cell) {
  PyTypeObject* type = get_type(cell);
  if (type == nullptr) return false;
  Py_INCREF(reinterpret_cast<PyObject*>(type));
  // `add_classes` reads this mark to refuse a class listed twice.
  cell.added = true;
  return add(module, cell.def->name, reinterpret_cast<PyObject*>(type));
}

bool add_classes(PyObject* module, const char* submodule, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    TypeCell* found = nullptr;
    for (TypeCell* cell : registered_classes()) {
      // Both parts must match, so two submodules may each have a class of the same name. The scan
      // goes on after a hit to catch a second definition.
      if (std::strcmp(cell->submodule, submodule) != 0 || std::strcmp(cell->name, name) != 0) continue;
      if (found != nullptr) {
        raise_panic(fmt::format("two classes are named {} in submodule {}", name, submodule));
        return false;
      }
      found = cell;
    }
    if (found == nullptr) {
      raise_panic(
          fmt::format("the class list of submodule {} names {}, which no class block defines", submodule, name));
      return false;
    }
    if (found->added) {
      raise_panic(fmt::format("the class list of submodule {} names {} twice", submodule, name));
      return false;
    }
    if (!add_type(module, *found)) return false;
  }
  return true;
}

bool add_functions(PyObject* module, std::initializer_list<std::span<PyMethodDef* const>> groups,
                   std::initializer_list<const char*> names) {
  // Checked up front because the search below reads `ml_name` from every record, not just the
  // wanted ones.
  for (const auto& group : groups)
    for (PyMethodDef* def : group)
      if (def == nullptr) return false;  // the binding's fault is pending
  for (const char* name : names) {
    PyMethodDef* found = nullptr;
    for (const auto& group : groups)
      for (PyMethodDef* def : group)
        if (std::strcmp(def->ml_name, name) == 0) found = def;
    if (found == nullptr) {
      raise_panic(fmt::format("the function list of {} names {}, which no record has", PyModule_GetName(module), name));
      return false;
    }
    if (!add_function(module, found)) return false;
  }
  return true;
}

bool check_every_class_added() {
  // Gathers all the leftovers into one message, such as "A (x), B (y)", instead of stopping at the
  // first.
  std::string missing;
  for (const TypeCell* cell : registered_classes())
    if (!cell->added) missing += fmt::format("{}{} ({})", missing.empty() ? "" : ", ", cell->name, cell->submodule);
  if (missing.empty()) return true;
  raise_panic("classes placed in a submodule whose class list does not name them: " + missing);
  return false;
}

bool build_submodule(PyObject* root, const char* name, bool (*fill)(PyObject* module)) {
  PyObject* module = PyModule_New(name);
  if (module == nullptr) return false;
  // Filled before it is attached, so a failed `fill` leaves `root` unchanged.
  if (!fill(module)) {
    Py_DECREF(module);
    return false;
  }
  bool ok = add_submodule(root, module);
  Py_DECREF(module);
  return ok;
}

}  // namespace nv::py
