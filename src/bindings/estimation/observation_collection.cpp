// `norvane.estimation.ObservationCollection`: one sensor's observations of one instant.
#include <vector>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/estimation/list_bounds.hpp"
#include "bindings/time/classes.hpp"

// Constellation is declared here because report_with takes one as its argument. The line stands at
// global scope, outside nv::py, and so spells the type with its full namespace.
NV_PY_DECLARE_CLASS(nv::Constellation)

namespace nv::py {
namespace {

// Runs ObservationCollection::create and changes only the error type, so that the binding gets a
// PythonError to raise. The vector is taken by value and handed on with std::move, since the
// constructor binding has no further use for it. A refused list, such as an empty one, travels
// back as an error value and not as a C++ exception.
std::expected<ObservationCollection, PythonError> make_collection(std::vector<Observation> observations) {
  auto collection = ObservationCollection::create(std::move(observations));
  if (!collection) return std::unexpected(PythonError::from(collection.error()));
  // Dereferencing the named expected gives an lvalue, so without std::move the collection would be
  // copied into the result. The error branch has to come first, because there is no collection to
  // move from when create failed.
  return std::move(*collection);
}

// The nested return type keeps three outcomes apart: an error becomes a Python exception, an empty
// optional becomes None, and a filled one becomes the association.
std::expected<std::optional<ObservationAssociation>, PythonError> association_with(const ObservationCollection& c,
                                                                                   const Satellite& satellite) {
  auto a = c.associate_with_satellite(satellite);
  if (!a) return std::unexpected(PythonError::from(a.error()));
  // The test above asks only whether the call failed. An optional without a value passes it and is
  // returned here as a success, so "no member matches" must not be turned into an error.
  return std::move(*a);
}

// The constellation is a pointer and not a reference because its argument is bound with none as
// the default, and a reference could not represent None.
std::expected<CollectionAssociationReport, PythonError> report_with(const ObservationCollection& c,
                                                                    const Constellation* constellation) {
  // This has to precede the dereference below. A call that leaves the argument out and a call that
  // passes None both arrive here as a null pointer, and both get the same ValueError.
  if (constellation == nullptr)
    return std::unexpected(PythonError{PyExc_ValueError, "get_association_report requires a constellation"});
  auto r = c.associate_with_constellation(*constellation);
  if (!r) return std::unexpected(PythonError::from(r.error()));
  return std::move(*r);
}

}  // namespace
}  // namespace nv::py

NV_PY_CLASS(nv::ObservationCollection, "ObservationCollection", "estimation") {
  // By the rule stated for get_visibility, a single member gives a field of view of 0, so the 1°
  // floor (about 0.01745 rad) decides. A field of view of 0.04 rad gives 0.02 + 0.001 = 0.021 rad,
  // which is above the floor and is used instead. The constructor and get_list share one list
  // bound, so a change to that constant affects both.
  return Class<ObservationCollection>(R"(A group of observations sharing one epoch, sensor, and observer location.

The constructor enforces that invariant; the boresight and the field-of-view diameter come from
the spread of the members' lines of sight.

Args:
    observations (list[Observation]): The members, at least one (copied).

Raises:
    ValueError: when the list is empty or the members differ in epoch, sensor or observer
        position.)")
      .init({bounded("observations", MAX_OBSERVATIONS_PER_CALL)},
            [](std::vector<Observation> observations) { return make_collection(std::move(observations)); })
      .getter<&ObservationCollection::epoch>("epoch", "Shared epoch of all observations.")
      .getter<&ObservationCollection::observations>("observations", "Observations in the collection.")
      .getter<&ObservationCollection::field_of_view>(
          "field_of_view", "Twice the largest angle between the boresight and a member's line of sight [rad].")
      .getter<&ObservationCollection::sensor_position>("sensor_position",
                                                       "Inertial position of the sensor at the collection epoch [km].")
      .getter<&ObservationCollection::sensor_direction>(
          "sensor_direction", "Unit mean line of sight of the members (the boresight), or (1, 0, 0) without one.")
      .method<&ObservationCollection::sees_satellite>("get_visibility", {"satellite"},
                                                      R"(Whether a satellite can be in the collection's field of view.

Args:
    satellite (Satellite): The candidate, propagated to the collection epoch in TEME.

Returns:
    bool: True when its direction from the sensor is within max(half the field of view plus
        1e-3 rad, 1°) of the boresight (the slack holds the edge member's own satellite, whose
        geometric direction differs from its light-time line of sight); False also when it
        cannot be propagated.)",
                                                      release_gil)
      .method<&association_with>("get_association", {"satellite"},
                                 R"(The best association of the collection with one satellite.

Args:
    satellite (Satellite): The candidate, propagated to the collection epoch in TEME.

Returns:
    ObservationAssociation | None: The smallest-score graded member, or None when the
        satellite is outside the field of view or no member grades.

Raises:
    ValueError: when the satellite cannot be propagated or a member cannot be brought into TEME.)",
                                 interruptible_call)
      .method<&report_with>("get_association_report", {arg("satellites", none)},
                            R"(One-to-one association of the members with a constellation.

Args:
    satellites (Constellation): The candidates; those outside the field of view are left out.
        Required: None raises ValueError.

Returns:
    CollectionAssociationReport: Accepted pairs (High first, smaller score first), orphans and
        the satellites matched below High confidence.

Raises:
    ValueError: when ``satellites`` is missing or None, or a member cannot be brought into TEME.)",
                            interruptible_call)
      .staticmethod<&group_observations_into_collections>("get_list",
                                                          {bounded("observations", MAX_OBSERVATIONS_PER_CALL)},
                                                          R"(Groups observations by epoch and sensor into collections.

Groups come out in ascending (epoch, time system, sensor id) order, members in input order; a
group whose observer positions differ is left out.

Args:
    observations (list[Observation]): The observations (copied).

Returns:
    list[ObservationCollection]: One collection per group.)");
}
