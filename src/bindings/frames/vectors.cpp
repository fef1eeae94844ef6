#include "bindings/frames/vectors.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "frames/gcrs.hpp"

namespace nv::py {

bool FromPy<frames_bind::Triple>::load(PyObject* object, frames_bind::Triple& out) {
  if (!PyTuple_Check(object)) {
    raise_cast_error(object, "tuple");
    return false;
  }
  const Py_ssize_t size = PyTuple_Size(object);
  if (size != 3) {
    raise(PyExc_TypeError, fmt::format("expected tuple of length 3, but got tuple of length {}", size));
    return false;
  }
  for (Py_ssize_t i = 0; i < 3; ++i) {
    if (!load_double(PyTuple_GetItem(object, i), out.value[i])) return false;
  }
  return true;
}

namespace {

// A plain double, native byte order: "d", "=d", "@d" or the explicit little/big form that
// matches this machine.
bool is_native_double_format(const char* format) {
  if (format == nullptr) return false;
  if (std::strcmp(format, "d") == 0 || std::strcmp(format, "=d") == 0 || std::strcmp(format, "@d") == 0) return true;
  const bool little = std::endian::native == std::endian::little;
  return std::strcmp(format, little ? "<d" : ">d") == 0;
}

// Takes the object's buffer when it offers one in any layout; null (and no error) otherwise.
std::unique_ptr<Py_buffer, frames_bind::FlatDoubles::Release> take_buffer(PyObject* object) {
  if (PyUnicode_Check(object) || !PyObject_CheckBuffer(object)) return nullptr;
  auto view = std::make_unique<Py_buffer>();
  if (PyObject_GetBuffer(object, view.get(), PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
    PyErr_Clear();
    return nullptr;
  }
  return std::unique_ptr<Py_buffer, frames_bind::FlatDoubles::Release>(view.release());
}

// Plain native doubles, one after the other, at an address the triples can be read from.
bool is_contiguous_doubles(const Py_buffer& view) {
  return view.itemsize == static_cast<Py_ssize_t>(sizeof(double)) && is_native_double_format(view.format) &&
         (view.strides == nullptr || view.strides[0] == view.itemsize) &&
         reinterpret_cast<std::uintptr_t>(view.buf) % alignof(Eigen::Vector3d) == 0;
}

}  // namespace

bool FromPy<frames_bind::FlatDoubles>::load(PyObject* object, frames_bind::FlatDoubles& out) {
  if (auto view = take_buffer(object)) {
    if (view->ndim != 1) {
      out.shape.emplace(view->shape, view->shape + view->ndim);
      return true;
    }
    if (is_contiguous_doubles(*view)) {
      out.buffer = std::move(view);
      return true;
    }
  }
  return FromPy<std::vector<double>>::load(object, out.copied);
}

}  // namespace nv::py

namespace nv::py::frames_bind {

void FlatDoubles::Release::operator()(Py_buffer* view) const {
  PyBuffer_Release(view);
  delete view;
}

std::span<const double> FlatDoubles::values() const {
  if (!buffer) return copied;
  return {static_cast<const double*>(buffer->buf), static_cast<std::size_t>(buffer->len) / sizeof(double)};
}

bool flat_triples_split(const FlatDoubles& flat, const char* name, std::span<const Eigen::Vector3d>& out) {
  if (flat.shape) {
    raise(PyExc_ValueError, fmt::format("{} must be one-dimensional (flattened [x, y, z] triples); got an array of shape ({})",
                                        name, fmt::join(*flat.shape, ", ")));
    return false;
  }
  const std::span<const double> values = flat.values();
  const std::size_t length = values.size();
  if (length % 3 != 0) {
    raise(PyExc_ValueError,
          fmt::format("{} length ({}) must be a multiple of 3 (flattened [x, y, z] triples)", name, length));
    return false;
  }
  out = std::span<const Eigen::Vector3d>(reinterpret_cast<const Eigen::Vector3d*>(values.data()), length / 3);
  return true;
}

bool flat_triples_optional_pair_check(const FlatDoubles& positions, const FlatDoubles* velocities,
                                      std::span<const Eigen::Vector3d>& position_triples,
                                      std::span<const Eigen::Vector3d>& velocity_triples) {
  if (!flat_triples_split(positions, "positions", position_triples)) return false;
  velocity_triples = {};
  if (velocities == nullptr) return true;
  if (!flat_triples_split(*velocities, "velocities", velocity_triples)) return false;
  if (velocity_triples.size() != position_triples.size()) {
    raise(PyExc_ValueError, fmt::format("velocities triple count ({}) must match positions triple count ({})",
                                        velocity_triples.size(), position_triples.size()));
    return false;
  }
  return true;
}

bool check_list_lengths(std::size_t positions, const std::optional<std::vector<Triple>>& velocities) {
  if (velocities && velocities->size() != positions) {
    raise(PyExc_ValueError,
          fmt::format("velocities length ({}) must match positions length ({})", velocities->size(), positions));
    return false;
  }
  return true;
}

bool mjd_in(const ModifiedJulianDate& epoch, TimeSystem system, double& out) {
  auto converted = epoch.to_system(system);
  if (!converted) {
    raise_error(converted.error());
    return false;
  }
  out = nv::frames::fractional_mjd(*converted);
  return true;
}

nv::frames::StatePair pair_of(const Triple& position, const std::optional<Triple>& velocity) {
  nv::frames::StatePair pair{position.value, std::nullopt};
  if (velocity) pair.velocity = velocity->value;
  return pair;
}

std::vector<Eigen::Vector3d> triples_to_vectors(const std::vector<Triple>& triples) {
  std::vector<Eigen::Vector3d> out;
  out.reserve(triples.size());
  for (const Triple& t : triples) out.push_back(t.value);
  return out;
}

PyObject* triple_to_python(const Eigen::Vector3d& v) {
  PyObject* tuple = PyTuple_New(3);
  if (tuple == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < 3; ++i) {
    PyObject* item = PyFloat_FromDouble(v[i]);
    if (item == nullptr) {
      Py_DECREF(tuple);
      return nullptr;
    }
    PyTuple_SetItem(tuple, i, item);
  }
  return tuple;
}

namespace {

PyObject* pair_of(PyObject* first, PyObject* second) {
  if (first == nullptr || second == nullptr) {
    Py_XDECREF(first);
    Py_XDECREF(second);
    return nullptr;
  }
  PyObject* tuple = PyTuple_New(2);
  if (tuple == nullptr) {
    Py_DECREF(first);
    Py_DECREF(second);
    return nullptr;
  }
  PyTuple_SetItem(tuple, 0, first);
  PyTuple_SetItem(tuple, 1, second);
  return tuple;
}

PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

PyObject* triples_list(const std::vector<Eigen::Vector3d>& vectors) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(vectors.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    PyObject* item = triple_to_python(vectors[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// flat_triples_join: x, y, z of each vector in turn.
PyObject* flat_list(const std::vector<Eigen::Vector3d>& vectors) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(3 * vectors.size()));
  if (list == nullptr) return nullptr;
  Py_ssize_t index = 0;
  for (const Eigen::Vector3d& v : vectors) {
    for (int k = 0; k < 3; ++k) {
      PyObject* item = PyFloat_FromDouble(v[k]);
      if (item == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SetItem(list, index++, item);
    }
  }
  return list;
}

}  // namespace

PyObject* pair_to_python(const nv::frames::StatePair& pair) {
  return pair_of(triple_to_python(pair.position), pair.velocity ? triple_to_python(*pair.velocity) : none());
}

PyObject* batch_to_python(const nv::frames::VectorBatch& batch, bool with_velocities) {
  return pair_of(triples_list(batch.positions), with_velocities ? triples_list(batch.velocities) : none());
}

PyObject* batch_to_flat_python(const nv::frames::VectorBatch& batch, bool with_velocities) {
  return pair_of(flat_list(batch.positions), with_velocities ? flat_list(batch.velocities) : none());
}

PyObject* matrix_to_python(const Eigen::Ref<const Eigen::MatrixXd>& m) {
  PyObject* rows = PyTuple_New(m.rows());
  if (rows == nullptr) return nullptr;
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    PyObject* row = PyTuple_New(m.cols());
    if (row == nullptr) {
      Py_DECREF(rows);
      return nullptr;
    }
    for (Eigen::Index j = 0; j < m.cols(); ++j) {
      PyObject* item = PyFloat_FromDouble(m(i, j));
      if (item == nullptr) {
        Py_DECREF(row);
        Py_DECREF(rows);
        return nullptr;
      }
      PyTuple_SetItem(row, j, item);
    }
    PyTuple_SetItem(rows, i, row);
  }
  return rows;
}

}  // namespace nv::py::frames_bind
