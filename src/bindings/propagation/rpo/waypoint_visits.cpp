// Inspection in `norvane.propagation`: waypoints, visits, hop plans and the functions that find
// visits, decide natural coverage, build dwell coasts and price or order hop tours.
#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/core/module.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/propagation/classes.hpp"
#include "bindings/propagation/rpo/classes.hpp"
#include "bindings/propagation/rpo/functions.hpp"
#include "bindings/time/classes.hpp"

NV_PY_CLASS(nv::InspectionWaypoint, "InspectionWaypoint", "propagation") {
  using T = InspectionWaypoint;
  return Class<T>(R"(A viewpoint about the target the chaser must occupy for a quiet dwell.

A new waypoint dwells 300 s and tolerates a tenth of its range. Compares equal field by field.

Attributes:
    viewpoint (CartesianVector): The position to occupy [km, RIC].
    tolerance (float): Radius of the sphere that counts as being there [km].
    dwell (TimeSpan): Required coast-only time inside the sphere.
    range (float): Norm of the viewpoint [km].)")
      .init<&T::create>({"viewpoint"})
      .getter<&T::viewpoint>("viewpoint", "The viewpoint [km, RIC].")
      .getter<&T::tolerance>("tolerance", "The sphere's radius [km].")
      .getter<&T::dwell>("dwell", "The required dwell.")
      .getter<&T::range>("range", "Norm of the viewpoint [km].")
      .method<&T::margin>("margin", {"relative_position"},
                          R"(The signed margin of a relative position: tolerance - |relative_position - viewpoint|.

Args:
    relative_position (CartesianVector): The chaser [km, RIC].

Returns:
    float: Positive inside, 0 on the surface [km].)")
      .method<&T::contains>("contains", {"relative_position"},
                            R"(Whether a relative position lies in the sphere, its surface included.

Args:
    relative_position (CartesianVector): The chaser [km, RIC].

Returns:
    bool: Whether the margin is at least 0.)")
      .method<&T::with_dwell>("with_dwell", {"dwell"}, R"(A copy with the dwell replaced when positive.

Args:
    dwell (TimeSpan): The required dwell; zero or negative leaves the old one.

Returns:
    InspectionWaypoint: The copy.)")
      .method<&T::with_tolerance>("with_tolerance", {"tolerance"},
                                  R"(A copy with the tolerance replaced when finite and positive.

Args:
    tolerance (float): The sphere's radius [km]; any other value leaves the old one.

Returns:
    InspectionWaypoint: The copy.)")
      .repr<&T::repr>()
      .record_equality();
}

// No constructor is registered here; Python gets instances from find_visits and covers_naturally.
// The dwell follows from the two epochs, so equality loses nothing by leaving it out.
NV_PY_CLASS(nv::WaypointVisit, "WaypointVisit", "propagation") {
  using T = WaypointVisit;
  return Class<T>(R"(One satisfied visit to a waypoint.

Compares equal when the waypoint and both epochs are equal.

Attributes:
    waypoint (InspectionWaypoint): The waypoint visited.
    start_epoch (ModifiedJulianDate): When the qualifying dwell began.
    end_epoch (ModifiedJulianDate): When it ended.
    dwell (TimeSpan): End minus start.)")
      .getter<&T::waypoint>("waypoint", "The waypoint.")
      .getter<&T::start_epoch>("start_epoch", "Start of the dwell.")
      .getter<&T::end_epoch>("end_epoch", "End of the dwell.")
      .getter<&T::dwell>("dwell", "End minus start.")
      .repr<&T::repr>()
      .record_equality();
}

// A result type without a registered constructor, returned by plan_hop_order. The two lists run in
// parallel: for order [2, 0], hop_costs[0] is the hop from the start position to waypoint 2 and
// hop_costs[1] the hop from waypoint 2 to waypoint 0. Costs of 0.003 and 0.002 km/s give a total
// of 0.005 km/s.
NV_PY_CLASS(nv::VisitPlan, "VisitPlan", "propagation") {
  using T = VisitPlan;
  return Class<T>(R"(A chosen order for visiting a waypoint set by rest-to-rest hops.

Compares equal field by field.

Attributes:
    order (list[int]): Indices into the waypoint list, in visit order.
    hop_costs (list[float]): Delta-v of each hop [km/s].
    total_delta_v (float): Their sum [km/s].)")
      .getter<&T::order>("order", "Visit order.")
      .getter<&T::hop_costs>("hop_costs", "Delta-v of each hop [km/s].")
      .getter<&T::total_delta_v>("total_delta_v", "Total delta-v [km/s].")
      .repr<&T::repr>()
      .record_equality();
}

namespace nv::py {

namespace {

// Bridges two error types: the visit finders report an Error, while the callback given to
// with_scanned_trajectory must return a PythonError. The parameter is taken by value so that the
// result can be moved out of it.
template <class R>
std::expected<R, PythonError> passed_on(std::expected<R, Error> result) {
  // This tests the outer expected and not its content. For covers_naturally, R is itself an
  // optional, and an empty one is a success that must travel on to become None instead of an
  // exception.
  if (!result) return std::unexpected(PythonError::from(result.error()));
  // Dereferencing a named expected gives an lvalue, so without the move the whole vector of visits
  // would be copied.
  return std::move(*result);
}

}  // namespace

// The trajectory arrives as a raw object because two Python classes are accepted;
// with_scanned_trajectory turns either into the RelativeTrajectory that the finder reads. A burn
// splits a stay in the sphere: with a 300 s dwell, a 500 s stay with a burn at 260 s leaves spans
// of 260 s and 240 s, and neither is a visit.
PyMethodDef* find_visits_def() {
  // The local static builds the definition on the first call and returns the same pointer
  // afterwards. CPython keeps a pointer to a PyMethodDef and does not copy it, so the definition
  // has to outlive the function object made from it.
  static PyMethodDef* def = function(
      "find_visits", {"waypoint", "trajectory", "chief", "constraints", "step"},
      [](const InspectionWaypoint& waypoint, PyObject* trajectory, const SharedEphemeris& chief,
         const RPOConstraints& constraints, const TimeSpan& step) {
        // The template argument names the callback's success type and must match what the callback
        // returns. The step is passed both here and to the finder; keep the two equal so that both
        // work from the same sampling.
        return with_scanned_trajectory<std::vector<WaypointVisit>>(
            trajectory, step.in_seconds(),
            [&](const RelativeTrajectory& t) -> std::expected<std::vector<WaypointVisit>, PythonError> {
              return passed_on(find_waypoint_visits(waypoint, t, chief.get(), constraints, step.in_seconds()));
            });
      },
      R"(The visits a trajectory makes to one waypoint.

A visit is a span inside the waypoint's sphere, inside a gate window (the crossing permissions
applied, the minimum duration ignored), with no burn inside, lasting at least the waypoint's dwell.

Args:
    waypoint (InspectionWaypoint): The waypoint.
    trajectory (ClosedFormTrajectory | PropagatedTrajectory): The trajectory.
    chief (Ephemeris): The chief's arc (for the lighting gates).
    constraints (RPOConstraints): The gate set.
    step (TimeSpan): The scan step.

Returns:
    list[WaypointVisit]: Ascending by start; empty when none qualifies.

Raises:
    ValueError: when the step needs more than 100000000 samples over the span or is longer than
        the trajectory's span.)");
  return def;
}

// The answer is the list of visits itself, with None as the negative, so callers should test
// against None. Visits are sorted by start and need not follow the input order: if waypoints A and
// B are first visited at 900 s and 400 s, B comes first. Each visit carries its waypoint, which
// tells them apart.
PyMethodDef* covers_naturally_def() {
  static PyMethodDef* def = function(
      "covers_naturally", {"waypoints", "trajectory", "chief", "constraints", "step"},
      [](const std::vector<InspectionWaypoint>& waypoints, PyObject* trajectory, const SharedEphemeris& chief,
         const RPOConstraints& constraints, const TimeSpan& step) {
        // Two layers are needed: the expected carries failures that become exceptions, and the
        // optional inside it carries the ordinary outcome that some waypoint is not visited.
        return with_scanned_trajectory<std::optional<std::vector<WaypointVisit>>>(
            trajectory, step.in_seconds(),
            [&](const RelativeTrajectory& t) -> std::expected<std::optional<std::vector<WaypointVisit>>, PythonError> {
              return passed_on(natural_waypoint_visits(waypoints, t, chief.get(), constraints, step.in_seconds()));
            });
      },
      R"(Whether one trajectory's natural motion visits every waypoint.

Args:
    waypoints (list[InspectionWaypoint]): The waypoint set.
    trajectory (ClosedFormTrajectory | PropagatedTrajectory): The trajectory.
    chief (Ephemeris): The chief's arc.
    constraints (RPOConstraints): The gate set.
    step (TimeSpan): The scan step.

Returns:
    list[WaypointVisit] | None: The earliest visit of each waypoint, sorted stably by start; None
    when a waypoint has none.

Raises:
    ValueError: when the step needs more than 100000000 samples over the span or is longer than
        the trajectory's span.)");
  return def;
}

// The model serves just for its mean motion n. At rest means zero Hill velocity, so by
// ric_velocity_from_hill the static velocity is (0, 0, n) x viewpoint, which is generally not
// zero. In Clohessy-Wiltshire motion a pure in-track offset stays put, while a radial offset
// drifts away, which limits how long a coast remains near its viewpoint.
PyMethodDef* dwell_coast_def() {
  static PyMethodDef* def = function(
      "dwell_coast", {"model", "viewpoint", "epoch", "span"},
      [](const ClohessyWiltshireModel& model, const CartesianVector& viewpoint, const ModifiedJulianDate& epoch,
         const TimeSpan& span) { return dwell_coast(model.mean_motion(), viewpoint, epoch, span); },
      R"(The coast from a viewpoint at rest in the rotating frame.

Args:
    model (ClohessyWiltshireModel): The relative model.
    viewpoint (CartesianVector): The start [km, RIC].
    epoch (ModifiedJulianDate): The start epoch.
    span (TimeSpan): The coast's length.

Returns:
    ClosedFormTrajectory: One coast segment.

Raises:
    ValueError: when the span is not positive.)");
  return def;
}

PyMethodDef* tour_delta_v_def() {
  static PyMethodDef* def = function(
      "tour_delta_v", {"waypoints", "order", "model", "start_position", "leg_duration"},
      [](const std::vector<InspectionWaypoint>& waypoints, const std::vector<std::uint64_t>& order,
         const ClohessyWiltshireModel& model, const CartesianVector& start_position, const TimeSpan& leg_duration) {
        // The argument order differs from the Python signature: the model comes third there, but
        // its mean motion goes last here.
        return price_hop_tour(waypoints, order, start_position, leg_duration, model.mean_motion());
      },
      R"(Total delta-v of the rest-to-rest tour in the given order.

Args:
    waypoints (list[InspectionWaypoint]): The waypoints.
    order (list[int]): Indices in visit order (repeats allowed).
    model (ClohessyWiltshireModel): The relative model.
    start_position (CartesianVector): Where the tour starts, at rest [km, RIC].
    leg_duration (TimeSpan): The duration of every hop.

Returns:
    float: The total [km/s].

Raises:
    ValueError: when the leg duration is not positive, an index is out of range, or the leg
        duration is (near) a whole or half relative period.)");
  return def;
}

// The limit on waypoints bounds the search: 8 of them have 8! = 40320 orders, and a ninth would
// make it 362880. The tie rule makes the result repeatable: if [0, 2, 1] and [0, 1, 2] cost the
// same, [0, 1, 2] is returned.
PyMethodDef* plan_hop_order_def() {
  static PyMethodDef* def = function(
      "plan_hop_order", {"waypoints", "model", "start_position", "leg_duration"},
      [](const std::vector<InspectionWaypoint>& waypoints, const ClohessyWiltshireModel& model,
         const CartesianVector& start_position, const TimeSpan& leg_duration) {
        return plan_hop_tour(waypoints, start_position, leg_duration, model.mean_motion());
      },
      R"(The cheapest order of rest-to-rest hops, by exhaustive search.

Ties go to the lexicographically earlier order.

Args:
    waypoints (list[InspectionWaypoint]): At most 8 waypoints.
    model (ClohessyWiltshireModel): The relative model.
    start_position (CartesianVector): Where the tour starts, at rest [km, RIC].
    leg_duration (TimeSpan): The duration of every hop.

Returns:
    VisitPlan: The order, its hop costs and total.

Raises:
    ValueError: for more than 8 waypoints, a leg duration that is not positive, or one (near) a
        whole or half relative period.)");
  return def;
}

// Gives a leg duration suited to tour_delta_v and plan_hop_order. For n = 0.001 rad/s it is about
// 1570.8 s, equally far from a zero duration and from the half period at 3141.6 s, where a hop
// becomes singular.
PyMethodDef* default_hop_duration_def() {
  static PyMethodDef* def = function(
      "default_hop_duration", {"model"},
      [](const ClohessyWiltshireModel& model) { return default_hop_duration(model.mean_motion()); },
      R"(A quarter of the relative period, midway between the singular hop durations.

Args:
    model (ClohessyWiltshireModel): The relative model.

Returns:
    TimeSpan: (pi/2)/n seconds.)");
  return def;
}

}  // namespace nv::py
