// Eigen vectors and matrices as tuples: a vector of N doubles is a tuple of N floats, a matrix a
// tuple of row tuples (row i = (M[i][0], M[i][1], ...)). Arguments must be tuples of exactly
// that shape (the texts of load_tuple_items); results of any size, fixed or dynamic.
#pragma once

#include <vector>

#include <Eigen/Core>

#include "bindings/core/convert.hpp"

namespace nv::py {

template <int Rows, int Cols, int Options, int MaxRows, int MaxCols>
requires(Rows != Eigen::Dynamic &&
         Cols != Eigen::Dynamic) struct FromPy<Eigen::Matrix<double, Rows, Cols, Options, MaxRows, MaxCols>> {
  using M = Eigen::Matrix<double, Rows, Cols, Options, MaxRows, MaxCols>;
  static bool load(PyObject* o, M& out) {
    if constexpr (Cols == 1) {
      // Straight from the tuple: every triple argument of the frame conversions comes this way.
      if (PyTuple_Check(o) && PyTuple_Size(o) == Rows) {
        for (int i = 0; i < Rows; ++i)
          if (!load_double(PyTuple_GetItem(o, i), out(i))) return false;
        return true;
      }
    }
    PyObject* rows[Rows];  // the shape errors come from load_tuple_items
    if (!load_tuple_items(o, Rows, rows)) return false;
    for (int i = 0; i < Rows; ++i) {
      if constexpr (Cols == 1) {
        if (!load_double(rows[i], out(i))) return false;
      } else {
        PyObject* items[Cols];
        if (!load_tuple_items(rows[i], Cols, items)) return false;
        for (int j = 0; j < Cols; ++j)
          if (!load_double(items[j], out(i, j))) return false;
      }
    }
    return true;
  }
};

template <int Rows, int Cols, int Options, int MaxRows, int MaxCols>
struct ToPy<Eigen::Matrix<double, Rows, Cols, Options, MaxRows, MaxCols>> {
  using M = Eigen::Matrix<double, Rows, Cols, Options, MaxRows, MaxCols>;
  static PyObject* convert(const M& m) {
    if constexpr (Cols == 1) {
      return new_tuple(m.rows(), [&](Py_ssize_t i) { return PyFloat_FromDouble(m(i)); });
    } else {
      return new_tuple(m.rows(), [&](Py_ssize_t i) {
        return new_tuple(m.cols(), [&](Py_ssize_t j) { return PyFloat_FromDouble(m(i, j)); });
      });
    }
  }
};

// Vectors given back as one flat list of floats [x0, y0, z0, x1, ...] instead of a list of tuples.
template <class V>
struct Flat {
  std::vector<V> vectors;
};

template <class V>
struct ToPy<Flat<V>> {
  static PyObject* convert(const Flat<V>& flat) {
    const auto size = static_cast<Py_ssize_t>(V::RowsAtCompileTime);
    return new_list(size * static_cast<Py_ssize_t>(flat.vectors.size()), [&](Py_ssize_t i) {
      return PyFloat_FromDouble(flat.vectors[static_cast<std::size_t>(i / size)](i % size));
    });
  }
};

}  // namespace nv::py
