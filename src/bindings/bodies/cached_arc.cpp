// The cached-arc list builders.
#include "bindings/bodies/cached_arc.hpp"

#include <limits>

#include "bindings/core/convert.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {
namespace {

// Three floats per stored state, taken from the vector `vector_of` picks (NaN when absent).
template <class Pick>
PyObject* flat_triples(const Satellite& satellite, Pick vector_of) {
  if (!satellite.ephemeris) Py_RETURN_NONE;
  const EphemerisKnots& states = satellite.ephemeris->get().knots;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // The list index counts floats, not states: `i / 3` picks the state and `i % 3` the axis, so
  // index 7 is the y of state 2. `vector_of` therefore runs three times per state.
  return new_list(static_cast<Py_ssize_t>(3 * states.size()), [&](Py_ssize_t i) {
    const std::optional<CartesianVector> v = vector_of(states, static_cast<std::size_t>(i / 3));
    // A missing vector still fills its three slots, so state k keeps places 3k to 3k + 2 and stays
    // lined up with entry k of the epoch list.
    if (!v) return PyFloat_FromDouble(nan);
    const int axis = static_cast<int>(i % 3);
    return PyFloat_FromDouble(axis == 0 ? v->x : axis == 1 ? v->y : v->z);
  });
}

}  // namespace

PyObject* cached_arc_epochs(const Satellite& satellite) {
  if (!satellite.ephemeris) Py_RETURN_NONE;
  const EphemerisKnots& states = satellite.ephemeris->get().knots;
  return new_list(static_cast<Py_ssize_t>(states.size()),
                  [&](Py_ssize_t i) { return to_python(states.epoch(static_cast<std::size_t>(i))); });
}

PyObject* cached_arc_positions(const Satellite& satellite) {
  // Wrapping the position in an optional gives it the shape that `flat_triples` tests, so
  // positions and velocities share one path.
  return flat_triples(
      satellite, [](const EphemerisKnots& k, std::size_t i) { return std::optional<CartesianVector>(k.position(i)); });
}

PyObject* cached_arc_velocities(const Satellite& satellite) {
  return flat_triples(satellite, [](const EphemerisKnots& k, std::size_t i) { return k.velocity(i); });
}

}  // namespace nv::py
