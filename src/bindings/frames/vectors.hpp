// Python forms of the frame conversions' vectors and matrices: triples (tuples of exactly three
// floats), lists of triples, flat row-major lists of floats [x0, y0, z0, x1, ...], and matrices
// as tuples of row tuples.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "bindings/core/convert.hpp"
#include "frames/teme.hpp"
#include "time/modified_julian_date.hpp"

namespace nv::py::frames_bind {

// A tuple (or tuple subclass) of exactly three numbers.
struct Triple {
  Eigen::Vector3d value = Eigen::Vector3d::Zero();
};

// Any sequence of numbers but a str. A one-dimensional C-contiguous float64 buffer (a numpy
// array) is read in place: the buffer is held, so its owner cannot resize or free it, until the
// argument is dropped at the end of the call. Anything else is read item by item into `copied`.
// A buffer of any other dimension is kept aside as `shape`, so that the shape check, which
// knows the parameter's name, refuses it.
struct FlatDoubles {
  struct Release {
    void operator()(Py_buffer* view) const;
  };
  std::unique_ptr<Py_buffer, Release> buffer;
  std::vector<double> copied;
  std::optional<std::vector<Py_ssize_t>> shape;

  std::span<const double> values() const;
};

static_assert(sizeof(Eigen::Vector3d) == 3 * sizeof(double), "triples are read in place from flat buffers");

// The list of triples of a flat buffer, or ValueError
// "{name} length ({}) must be a multiple of 3 (flattened [x, y, z] triples)", or for a buffer
// that is not one-dimensional "{name} must be one-dimensional (flattened [x, y, z] triples);
// got an array of shape (..)".
bool flat_triples_split(const FlatDoubles& flat, const char* name, std::span<const Eigen::Vector3d>& out);
// Splits positions, then velocities (when given), then compares the triple counts.
// `velocities` is null when none were given. The spans point into the buffers' storage.
bool flat_triples_optional_pair_check(const FlatDoubles& positions, const FlatDoubles* velocities,
                                      std::span<const Eigen::Vector3d>& position_triples,
                                      std::span<const Eigen::Vector3d>& velocity_triples);
// ValueError "velocities length ({}) must match positions length ({})" when both are given and differ.
bool check_list_lengths(std::size_t positions, const std::optional<std::vector<Triple>>& velocities);

// The epoch's fractional MJD in `system`, or ValueError with the time error's text.
bool mjd_in(const ModifiedJulianDate& epoch, TimeSystem system, double& out);
// `body(mjd)` with the epoch's fractional MJD in `system`, or null with that ValueError raised.
template <class Body>
PyObject* at_mjd_in(const ModifiedJulianDate& epoch, TimeSystem system, Body&& body) {
  double mjd = 0.0;
  if (!mjd_in(epoch, system, mjd)) return nullptr;
  return body(mjd);
}

nv::frames::StatePair pair_of(const Triple& position, const std::optional<Triple>& velocity);

std::vector<Eigen::Vector3d> triples_to_vectors(const std::vector<Triple>& triples);

PyObject* triple_to_python(const Eigen::Vector3d& v);
// (position, velocity or None)
PyObject* pair_to_python(const nv::frames::StatePair& pair);
// The pair of a conversion's result, or null with its error raised as ValueError.
template <class E>
PyObject* pair_result_to_python(const std::expected<nv::frames::StatePair, E>& result) {
  if (!result) return raise_error(result.error());
  return pair_to_python(*result);
}
// (list of triples, list of triples or None)
PyObject* batch_to_python(const nv::frames::VectorBatch& batch, bool with_velocities);
// (flat list, flat list or None)
PyObject* batch_to_flat_python(const nv::frames::VectorBatch& batch, bool with_velocities);
// ((m00, m01, m02), (m10, ...), ...)
PyObject* matrix_to_python(const Eigen::Ref<const Eigen::MatrixXd>& m);

}  // namespace nv::py::frames_bind

namespace nv::py {

template <>
struct FromPy<frames_bind::Triple> {
  static bool load(PyObject* object, frames_bind::Triple& out);
};

template <>
struct FromPy<frames_bind::FlatDoubles> {
  static bool load(PyObject* object, frames_bind::FlatDoubles& out);
};

}  // namespace nv::py
