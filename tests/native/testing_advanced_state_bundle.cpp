// Test-only maker of `norvane.elements.AdvancedStateBundle` objects from given parts, so the
// class can be examined before anything in the package produces bundles.
//
// This module is a separate extension: the shipped classes' type objects belong to `_norvane`.
// Both modules are built from the same headers in one build, so an instance of a shipped class
// has the layout `Instance<T>` here too; the size check below refuses any other layout.
#include <atomic>
#include <new>
#include <string>

#include "bindings/core/callable.hpp"
#include "bindings/core/instance.hpp"
#include "bindings/core/module.hpp"
#include "elements/advanced_state_bundle.hpp"

namespace nv::py {
namespace {

// The type object `norvane.elements.<name>` (a new reference), checked to hold `Instance<T>`.
template <class T>
PyObject* shipped_type(const char* name) {
  PyObject* module = PyImport_ImportModule("norvane.elements");
  if (module == nullptr) return nullptr;
  PyObject* type = PyObject_GetAttrString(module, name);
  Py_DECREF(module);
  if (type == nullptr) return nullptr;
  PyObject* size = PyObject_GetAttrString(type, "__basicsize__");
  const long long basic_size = size != nullptr ? PyLong_AsLongLong(size) : -1;
  Py_XDECREF(size);
  if (basic_size != static_cast<long long>(sizeof(Instance<T>))) {
    Py_DECREF(type);
    return raise(PyExc_RuntimeError, std::string("norvane.elements.") + name + " has another layout");
  }
  return type;
}

// The value an instance of the shipped class `name` holds, or nullptr with TypeError set.
template <class T>
const T* shipped_value(PyObject* object, const char* name, const char* argument) {
  PyObject* type = shipped_type<T>(name);
  if (type == nullptr) return nullptr;
  const int is_instance = PyObject_IsInstance(object, type);
  Py_DECREF(type);
  if (is_instance == 1) return &reinterpret_cast<Instance<T>*>(object)->value;
  if (is_instance == 0) raise(PyExc_TypeError, std::string("argument '") + argument + "' must be " + name);
  return nullptr;
}

}  // namespace

bool fill_advanced_state_bundle(PyObject* m) {
  static PyMethodDef* make = function(
      "advanced_state_bundle",
      {"cartesian_state", "osculating_keplerian", "mean_kozai_gp", "mean_brouwer_xp", "drag_coefficient",
       "srp_coefficient"},
      [](PyObject* cartesian, PyObject* keplerian, PyObject* kozai, PyObject* brouwer, double drag,
         double srp) -> PyObject* {
        const auto* state = shipped_value<CartesianState>(cartesian, "CartesianState", "cartesian_state");
        const auto* elements =
            state ? shipped_value<KeplerianState>(keplerian, "KeplerianState", "osculating_keplerian") : nullptr;
        const auto* gp = elements ? shipped_value<TLE>(kozai, "TLE", "mean_kozai_gp") : nullptr;
        const auto* xp = gp ? shipped_value<TLE>(brouwer, "TLE", "mean_brouwer_xp") : nullptr;
        if (xp == nullptr) return nullptr;
        PyObject* type = shipped_type<AdvancedStateBundle>("AdvancedStateBundle");
        if (type == nullptr) return nullptr;
        auto* type_object = reinterpret_cast<PyTypeObject*>(type);
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type_object, Py_tp_alloc));
        PyObject* object = alloc != nullptr ? alloc(type_object, 0) : PyType_GenericAlloc(type_object, 0);
        Py_DECREF(type);
        if (object == nullptr) return nullptr;
        auto* instance = reinterpret_cast<Instance<AdvancedStateBundle>*>(object);
        // Epoch and frame of the source state, as the satellite's producer assembles them.
        new (&instance->value)
            AdvancedStateBundle{state->epoch, state->reference_frame, *state, *elements, *gp, *xp, drag, srp};
        new (&instance->borrow) std::atomic<Py_ssize_t>(0);
        return object;
      },
      "A norvane.elements.AdvancedStateBundle of the given parts; epoch and frame are the Cartesian "
      "state's.");
  return add_function(m, make);
}

}  // namespace nv::py
