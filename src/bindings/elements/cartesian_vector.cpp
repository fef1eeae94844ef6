#include <fmt/format.h>

#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "core/format.hpp"

namespace nv::py {
namespace {

PyObject* vector_item(PyObject* self, PyObject* key) {
  return guarded([&]() -> PyObject* {
    const CartesianVector* v = value_if<CartesianVector>(self);
    if (v == nullptr) return raise_cast_error(self, "CartesianVector");
    const Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_OverflowError);
    if (index == -1 && PyErr_Occurred()) {
      wrap_argument_error("index");
      return nullptr;
    }
    switch (index) {
      case 0:
      case -3: return PyFloat_FromDouble(v->x);
      case 1:
      case -2: return PyFloat_FromDouble(v->y);
      case 2:
      case -1: return PyFloat_FromDouble(v->z);
      default: return raise(PyExc_IndexError, "index out of range");
    }
  });
}

PyObject* vector_iter(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const CartesianVector* v = value_if<CartesianVector>(self);
    if (v == nullptr) return raise_cast_error(self, "CartesianVector");
    PyObject* tuple = Py_BuildValue("(ddd)", v->x, v->y, v->z);
    if (tuple == nullptr) return nullptr;
    PyObject* it = PyObject_GetIter(tuple);
    Py_DECREF(tuple);
    return it;
  });
}

PyObject* vector_negative(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const CartesianVector* v = value_if<CartesianVector>(self);
    if (v == nullptr) Py_RETURN_NOTIMPLEMENTED;
    return into_python<CartesianVector>(-*v);
  });
}

template <int Sign>
PyObject* vector_combine(PyObject* left, PyObject* right) {
  return guarded([&]() -> PyObject* {
    const CartesianVector* a = value_if<CartesianVector>(left);
    const CartesianVector* b = value_if<CartesianVector>(right);
    if (a == nullptr || b == nullptr) Py_RETURN_NOTIMPLEMENTED;
    return into_python<CartesianVector>(Sign > 0 ? *a + *b : *a - *b);
  });
}

std::string vector_text(const CartesianVector& v) {
  return fmt::format("CartesianVector(x={}, y={}, z={})", format_display(v.x), format_display(v.y),
                     format_display(v.z));
}

ClassDef* describe() {
  return Class<CartesianVector>(
             "CartesianVector", "norvane.elements",
             "Three components x, y, z: a position (km), velocity (km/s), acceleration (km/s²) or a direction.\n\n"
             "Immutable; every operation returns a new vector.")
      .init({"x", "y", "z"}, [](double x, double y, double z) { return CartesianVector{x, y, z}; })
      .getter("x", [](const CartesianVector& v) { return v.x; }, "The x component.")
      .getter("y", [](const CartesianVector& v) { return v.y; }, "The y component.")
      .getter("z", [](const CartesianVector& v) { return v.z; }, "The z component.")
      .getter("magnitude", [](const CartesianVector& v) { return v.magnitude(); }, "The Euclidean length.")
      .method("dot", {"other"}, [](const CartesianVector& v, const CartesianVector& o) { return v.dot(o); },
              "The dot product with another vector.")
      .method("distance", {"other"},
              [](const CartesianVector& v, const CartesianVector& o) { return (v - o).magnitude(); },
              "The Euclidean distance to another vector.")
      .method("get_angle", {"other"},
              [](const CartesianVector& v, const CartesianVector& o) { return angle_between_vectors(v, o); },
              "The angle to another vector in radians, in [0, pi]; NaN when either has zero length.")
      .method("in_earth_shadow", {"sun_position"},
              [](const CartesianVector& v, const CartesianVector& sun) { return in_earth_shadow(v, sun); },
              "Whether this position (km from the Earth's centre) lies in the Earth's cylindrical shadow\n"
              "cast by the Sun at sun_position (km, same frame).")
      .method("as_tuple", {}, [](const CartesianVector& v) { return std::make_tuple(v.x, v.y, v.z); },
              "The components as a tuple (x, y, z).")
      .len([](const CartesianVector&) { return 3; })
      .slot(Py_mp_subscript, reinterpret_cast<void*>(&vector_item))
      .slot(Py_tp_iter, reinterpret_cast<void*>(&vector_iter))
      .slot(Py_nb_negative, reinterpret_cast<void*>(&vector_negative))
      .slot(Py_nb_add, reinterpret_cast<void*>(&vector_combine<1>))
      .slot(Py_nb_subtract, reinterpret_cast<void*>(&vector_combine<-1>))
      .repr([](const CartesianVector& v) { return vector_text(v); })
      .str([](const CartesianVector& v) { return vector_text(v); })
      .build();
}

}  // namespace
}  // namespace nv::py

NV_PY_DEFINE_CLASS(nv::CartesianVector, "CartesianVector", nv::py::describe)
