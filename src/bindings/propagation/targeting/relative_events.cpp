// `norvane.propagation.BurnScheduleTemplate` and the relative-event finders.
#include "bindings/core/class.hpp"
#include "bindings/core/module.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/propagation/classes.hpp"
#include "bindings/propagation/targeting/classes.hpp"
#include "bindings/propagation/targeting/functions.hpp"
#include "bindings/time/classes.hpp"
#include "propagation/targeting/relative_events.hpp"

// Binds burn schedules whose times follow from the relative motion instead of from even spacing,
// together with two functions that find the next tangent or node. A template holds only its shape
// and, for node-to-node, an offset; build combines it with a model, a start state and a requested
// arrival to give a BurnSchedule. Both finders share one C++ routine and differ in the event they
// ask for.
NV_PY_CLASS(nv::BurnScheduleTemplate, "BurnScheduleTemplate", "propagation") {
  using T = BurnScheduleTemplate;
  // With a relative period of 6000 s, a first tangent at 1000 s and arrival at 12000 s, the
  // three-burn shape burns at 1000, 4000 and 12000 s, and the four-burn shape adds 9000 s. With
  // arrival at 6000 s the ingress burn would fall at 3000 s, before the recircularization at 4000
  // s, so build raises ValueError. Use the arrival in the returned schedule, since node-to-node
  // may move it.
  return Class<T>(R"(An operational schedule shape placed on closed-form relative events.

``PHASE_RECIRCULARIZE_MATCH`` phases at the next relative tangent, recircularizes half a
relative period later and matches at arrival (3 burns); ``PHASE_RECIRCULARIZE_INGRESS_MATCH``
adds an ingress burn half a relative period before arrival (4 burns); ``node_to_node`` burns
once at the first relative node shifted by an offset and moves the arrival to a relative node.
Templates compare equal when of the same kind (and offset).

Attributes:
    kind (str): "PhaseRecircularizeMatch", "PhaseRecircularizeIngressMatch" or "NodeToNode".
    offset (TimeSpan | None): The node-to-node burn's shift from the node.
    burn_count (int): 3, 4 or 1.)")
      .class_attribute("PHASE_RECIRCULARIZE_MATCH", [] { return T::phase_recircularize_match(); })
      .class_attribute("PHASE_RECIRCULARIZE_INGRESS_MATCH", [] { return T::phase_recircularize_ingress_match(); })
      .classmethod<&T::node_to_node>("node_to_node", {"offset"}, R"(The one-burn node-to-node shape.

Args:
    offset (TimeSpan): Shift of the burn from the first relative node; zero places it on the
        node, which leaves no cross-track authority.

Returns:
    BurnScheduleTemplate: The template.)")
      .getter<&T::kind_name>("kind", "The shape's name.")
      .getter<&T::offset>("offset", "The node-to-node burn's shift, or None.")
      .getter<&T::burn_count>("burn_count", "3, 4 or 1.")
      .method<&T::build>("build", {"model", "initial_state", "arrival_epoch"}, R"(The schedule of this shape.

Args:
    model (ClohessyWiltshireModel): The relative model.
    initial_state (CartesianState): The chaser relative to the chief, RIC, static velocity
        convention [km, km/s].
    arrival_epoch (ModifiedJulianDate): The requested arrival.

Returns:
    BurnSchedule: Chronological burns and the arrival (moved to a relative node for
    node-to-node).

Raises:
    ValueError: when the arrival is not after the initial epoch, the state is not a relative
        state with velocity, the relative motion has no such event, a burn falls outside the
        span or out of order, or the burns have no cross-track authority.)")
      .repr<&T::repr>()
      .record_equality()
      .hash<&T::hash>();
}

namespace nv::py {

// The record is made on the first call and the same pointer is returned afterwards.
PyMethodDef* next_relative_tangent_epoch_def() {
  // A static local is initialized once, even with several threads. It also has to outlive the
  // Python function, because CPython keeps a pointer to the record and does not copy it.
  static PyMethodDef* def = function(
      "next_relative_tangent_epoch", {"model", "state"},
      [](const ClohessyWiltshireModel& model, const CartesianState& state) {
        // The radial rate in this model is a sinusoid, so tangents lie half a relative period
        // apart. Asked exactly at a tangent with a 6000 s period, the answer is 3000 s later, not
        // the present epoch.
        return next_relative_event_epoch(model, state, RelativeEvent::TANGENT);
      },
      R"(The next relative tangent, where the relative radial rate is zero.

Args:
    model (ClohessyWiltshireModel): The relative model.
    state (CartesianState): The chaser relative to the chief, RIC, static velocity convention.

Returns:
    ModifiedJulianDate: The first tangent strictly after the state's epoch.

Raises:
    ValueError: when the state is not tagged RIC, carries no velocity, or its radial rate is
        zero at every epoch.)");
  return def;
}

// Works like the tangent finder, with its own static record.
PyMethodDef* next_relative_node_epoch_def() {
  static PyMethodDef* def = function(
      "next_relative_node_epoch", {"model", "state"},
      [](const ClohessyWiltshireModel& model, const CartesianState& state) {
        // Cross-track motion is a free oscillation in this model, so nodes also recur every half
        // period. Without any such motion the position is zero throughout and no single node can
        // be named, hence the ValueError.
        return next_relative_event_epoch(model, state, RelativeEvent::NODE);
      },
      R"(The next relative node, where the relative cross-track position is zero.

Args:
    model (ClohessyWiltshireModel): The relative model.
    state (CartesianState): The chaser relative to the chief, RIC, static velocity convention.

Returns:
    ModifiedJulianDate: The first node strictly after the state's epoch.

Raises:
    ValueError: when the state is not tagged RIC, carries no velocity, or it moves in the
        chief's plane (no cross-track motion at all).)");
  return def;
}

}  // namespace nv::py
