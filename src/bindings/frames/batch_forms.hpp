// The shared steps of the list (`_batch`) and flat (`_batch_flat`) conversions: shape checks
// before any use of the epoch, the native work with the interpreter lock released, and the
// results built afterwards in one pass.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/core/python.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"
#include "bindings/frames/vectors.hpp"

namespace nv::py::frames_bind {

// Native copies of the input vectors, ready for the lock to be released.
struct BatchInput {
  std::vector<Eigen::Vector3d> list_positions;
  std::vector<Eigen::Vector3d> list_velocities;
  std::span<const Eigen::Vector3d> positions;
  std::span<const Eigen::Vector3d> velocities;
  bool with_velocities = false;
  bool flat = false;
};

// List form: ValueError when the velocity count differs from the position count.
inline bool list_batch_input(const std::vector<Triple>& positions, const std::optional<std::vector<Triple>>& velocities,
                             BatchInput& in) {
  if (!check_list_lengths(positions.size(), velocities)) return false;
  in.list_positions = triples_to_vectors(positions);
  in.positions = in.list_positions;
  in.with_velocities = velocities.has_value();
  if (velocities) {
    in.list_velocities = triples_to_vectors(*velocities);
    in.velocities = in.list_velocities;
  }
  return true;
}

// Flat form: the length checks of flat_triples_optional_pair_check; the triples are read in
// place from the caller's buffers, which outlive the call.
inline bool flat_batch_input(const FlatDoubles& positions, const FlatDoubles* velocities, BatchInput& in) {
  in.flat = true;
  in.with_velocities = velocities != nullptr;
  return flat_triples_optional_pair_check(positions, velocities, in.positions, in.velocities);
}

// Runs `convert(positions, velocities)` (returning a VectorBatch or an expected one) with the
// interpreter lock released and builds the Python result.
template <class Convert>
PyObject* run_batch(const BatchInput& in, Convert&& convert) {
  auto result = without_gil([&] { return convert(in.positions, in.velocities); });
  if constexpr (std::is_same_v<decltype(result), nv::frames::VectorBatch>) {
    return in.flat ? batch_to_flat_python(result, in.with_velocities) : batch_to_python(result, in.with_velocities);
  } else {
    if (!result) return raise(PyExc_ValueError, result.error());
    return in.flat ? batch_to_flat_python(*result, in.with_velocities)
                   : batch_to_python(*result, in.with_velocities);
  }
}

// Static-method bodies of the two forms around `Run(epoch, input, extra...) -> PyObject*`,
// which prepares the epoch and calls run_batch; `Extra` are the trailing arguments (the
// priority, where the conversion takes one).
template <auto Run, class... Extra>
auto list_batch_method() {
  return [](const ModifiedJulianDate& epoch, std::vector<Triple> positions,
            std::optional<std::vector<Triple>> velocities, Extra... extra) -> PyObject* {
    BatchInput in;
    if (!list_batch_input(positions, velocities, in)) return nullptr;
    return Run(epoch, in, extra...);
  };
}

template <auto Run, class... Extra>
auto flat_batch_method() {
  return [](const ModifiedJulianDate& epoch, FlatDoubles positions, std::optional<FlatDoubles> velocities,
            Extra... extra) -> PyObject* {
    BatchInput in;
    if (!flat_batch_input(positions, velocities ? &*velocities : nullptr, in)) return nullptr;
    return Run(epoch, in, extra...);
  };
}

}  // namespace nv::py::frames_bind
