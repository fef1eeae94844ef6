// Python forms of the frame conversions' vectors beyond the layer's tuple converters: flat
// row-major buffers [x0, y0, z0, x1, ...] read in place, their shape checks, and state pairs
// given back as (position, velocity or None).
#pragma once

#include <cstddef>
#include <expected>
#include <type_traits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "bindings/core/eigen.hpp"
#include "frames/gcrs.hpp"
#include "frames/teme.hpp"
#include "time/modified_julian_date.hpp"

namespace nv::py::frames_bind {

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
bool check_list_lengths(std::size_t positions, const std::optional<std::vector<Eigen::Vector3d>>& velocities);

// The epoch's fractional MJD in `system`, or the time error (raised as ValueError).
std::expected<double, ReferenceDataError> mjd_in(const ModifiedJulianDate& epoch, TimeSystem system);

// `fn(mjd)` with the epoch's fractional MJD in `system`, or the time error.
template <class Fn>
auto at_mjd_in(const ModifiedJulianDate& epoch, TimeSystem system, Fn&& fn)
    -> std::expected<std::remove_cvref_t<std::invoke_result_t<Fn&, double>>, ReferenceDataError> {
  auto mjd = mjd_in(epoch, system);
  if (!mjd) return std::unexpected(std::move(mjd.error()));
  return fn(*mjd);
}

}  // namespace nv::py::frames_bind

namespace nv::py {

template <>
struct FromPy<frames_bind::FlatDoubles> {
  static bool load(PyObject* object, frames_bind::FlatDoubles& out);
};

// (position, velocity or None)
template <>
struct ToPy<nv::frames::StatePair> {
  static PyObject* convert(const nv::frames::StatePair& pair) {
    return new_tuple(2, [&](Py_ssize_t i) {
      if (i == 0) return to_python(pair.position);
      return pair.velocity ? to_python(*pair.velocity) : Py_NewRef(Py_None);
    });
  }
};

}  // namespace nv::py
