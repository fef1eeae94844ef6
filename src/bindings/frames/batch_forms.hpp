// The shared steps of the list (`_batch`) and flat (`_batch_flat`) conversions: shape checks
// before any use of the epoch, the native work with the interpreter lock released, and the
// results built afterwards in one pass.
#pragma once

#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/core/convert.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/frames/vectors.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py::frames_bind {

using Vectors = std::vector<Eigen::Vector3d>;
using Span = std::span<const Eigen::Vector3d>;

// The input vectors, ready for the lock to be released: the lists' own storage or the flat
// buffers read in place.
struct BatchInput {
  Vectors list_positions;
  Vectors list_velocities;
  Span positions;
  Span velocities;
  bool with_velocities = false;
  bool flat = false;
};

// List form: ValueError when the velocity count differs from the position count.
inline bool list_batch_input(Vectors positions, std::optional<Vectors> velocities, BatchInput& in) {
  if (!check_list_lengths(positions.size(), velocities)) return false;
  in.list_positions = std::move(positions);
  in.positions = in.list_positions;
  in.with_velocities = velocities.has_value();
  if (velocities) {
    in.list_velocities = std::move(*velocities);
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

// (positions, velocities or None) in the form of the input: lists of triples or flat lists.
template <class Form>
PyObject* batch_pair(Vectors& positions, Vectors& velocities, bool with_velocities) {
  std::optional<Form> second;
  if (with_velocities) second = Form{std::move(velocities)};
  return to_python(std::make_pair(Form{std::move(positions)}, std::move(second)));
}

// Runs `convert(positions, velocities)` (returning a VectorBatch or an expected one) with the
// interpreter lock released and builds the Python result.
template <class Convert>
PyObject* run_batch(const BatchInput& in, Convert&& convert) {
  auto result = without_gil([&] { return convert(in.positions, in.velocities); });
  nv::frames::VectorBatch* batch = nullptr;
  if constexpr (std::is_same_v<decltype(result), nv::frames::VectorBatch>) {
    batch = &result;
  } else {
    if (!result) return raise_error(result.error());
    batch = &*result;
  }
  return in.flat ? batch_pair<Flat<Eigen::Vector3d>>(batch->positions, batch->velocities, in.with_velocities)
                 : batch_pair<Vectors>(batch->positions, batch->velocities, in.with_velocities);
}

// Static-method bodies of the two forms around `Run(epoch, input, extra...) -> PyObject*`,
// which prepares the epoch and calls run_batch; `Extra` are the trailing arguments (the
// priority, where the conversion takes one).
template <auto Run, class... Extra>
auto list_batch_method() {
  return [](const ModifiedJulianDate& epoch, Vectors positions, std::optional<Vectors> velocities,
            Extra... extra) -> PyObject* {
    BatchInput in;
    if (!list_batch_input(std::move(positions), std::move(velocities), in)) return nullptr;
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

// Both lists are required for a transform built once; a length mismatch is refused before any work.
template <class Transform>
auto apply_list_method() {
  return [](const Transform& transform, Vectors positions, Vectors velocities) -> PyObject* {
    BatchInput in;
    if (!list_batch_input(std::move(positions), std::move(velocities), in)) return nullptr;
    return run_batch(in, [&](Span p, Span v) { return transform.apply_batch(p, v); });
  };
}

template <class Transform>
auto apply_flat_method() {
  return [](const Transform& transform, FlatDoubles positions, FlatDoubles velocities) -> PyObject* {
    BatchInput in;
    if (!flat_batch_input(positions, &velocities, in)) return nullptr;
    return run_batch(in, [&](Span p, Span v) { return transform.apply_batch(p, v); });
  };
}

}  // namespace nv::py::frames_bind
