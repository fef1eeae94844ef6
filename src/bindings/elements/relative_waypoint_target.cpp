// `norvane.elements.RelativeWaypointTarget` and `RelativeVelocityConstraint`: commanded
// chief-relative states with their acceptance tolerances.
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/relative_waypoint_target.hpp"

// Python builds a constraint from the centre alone, so `from_center` decides the first tolerance
// and `with_tolerance` is the way to another. Both fields are read-only, and the hash covers the
// same fields as equality; a setter would let a constraint change its hash while it serves as a
// dictionary key.
NV_PY_CLASS(nv::RelativeVelocityConstraint, "RelativeVelocityConstraint", "elements") {
  return Class<RelativeVelocityConstraint>(R"(A commanded chief-relative velocity with per-axis tolerances.

Chief RIC axes, static convention (the inertial relative velocity rotated into RIC). Nothing is
validated. Constraints compare equal when centre and tolerance are equal component by
component, and hash over the same fields.

Attributes:
    center (CartesianVector): Commanded relative velocity [km/s].
    tolerance (CartesianVector): Per-axis half-widths of the acceptance ellipsoid [km/s].)")
      .init<&RelativeVelocityConstraint::from_center>({"center"})
      .method<&RelativeVelocityConstraint::with_tolerance>("with_tolerance", {"tolerance"},
                                                           R"(Copy with the tolerance replaced.

Args:
    tolerance (CartesianVector): Per-axis half-widths [km/s].

Returns:
    RelativeVelocityConstraint: The copy.)")
      .readonly_field<&RelativeVelocityConstraint::center>("center", "Commanded relative velocity [km/s].")
      .readonly_field<&RelativeVelocityConstraint::tolerance>("tolerance", "Per-axis half-widths [km/s].")
      .repr<&RelativeVelocityConstraint::repr>()
      .record_equality()
      .hash<&RelativeVelocityConstraint::hash>();
}

// Built up in steps: the constructor fixes the centre, and the `with_` methods each return a
// changed copy. The result has to be kept, as calling `t.with_velocity(v)` and dropping the return
// value leaves `t` at three constraints. The last velocity call wins: `with_velocity` after
// `with_velocity_constraint` brings back half-widths of 5e-5 km/s. For other half-widths, make a
// `RelativeVelocityConstraint`, call its `with_tolerance`, and pass the result to
// `with_velocity_constraint`.
NV_PY_CLASS(nv::RelativeWaypointTarget, "RelativeWaypointTarget", "elements") {
  // The acceptance region is an ellipsoid, not a box. With half-widths of 0.05 km, a deviation of
  // (0.03, 0.03, 0) km scales to (0.6, 0.6, 0), norm about 0.85, and is accepted. One of (0.04,
  // 0.04, 0) km scales to (0.8, 0.8, 0), norm about 1.13, and is rejected although both axes are
  // within their half-width. Because the frame tag is not looked at, the caller must bring the
  // state into the chief's RIC axes first.
  return Class<RelativeWaypointTarget>(R"(A commanded chief-relative state with its own acceptance tolerances.

Chief RIC axes, static velocity convention. Built from a centre alone, the target constrains
position only, with half-widths of 0.05 km; a velocity constraint makes it a six-equation
target. Nothing is validated. Targets compare equal when every field is equal component by
component, and hash over the same fields.

Attributes:
    center (CartesianVector): Commanded relative position [km].
    position_tolerance (CartesianVector): Per-axis half-widths of the position ellipsoid [km].
    velocity (RelativeVelocityConstraint | None): The velocity constraint, or None when the
        arrival velocity is free.
    constraint_count (int): 3 without a velocity constraint, 6 with one.)")
      .init<&RelativeWaypointTarget::from_center>({"center"})
      .method<&RelativeWaypointTarget::with_position_tolerance>("with_position_tolerance", {"position_tolerance"},
                                                                R"(Copy with the position tolerance replaced.

Args:
    position_tolerance (CartesianVector): Per-axis half-widths [km].

Returns:
    RelativeWaypointTarget: The copy.)")
      .method<&RelativeWaypointTarget::with_velocity>("with_velocity", {"center"},
                                                      R"(Copy constraining the arrival velocity.

The constraint has half-widths of 5e-5 km/s and replaces any previous one.

Args:
    center (CartesianVector): Commanded relative velocity [km/s].

Returns:
    RelativeWaypointTarget: The copy.)")
      .method<&RelativeWaypointTarget::with_velocity_constraint>("with_velocity_constraint", {"velocity"},
                                                                 R"(Copy carrying the given velocity constraint.

Args:
    velocity (RelativeVelocityConstraint): The constraint; it replaces any previous one.

Returns:
    RelativeWaypointTarget: The copy.)")
      .method<&RelativeWaypointTarget::accepts>("accepts", {"state"}, R"(Whether a relative state meets the target.

The position (and, with a velocity constraint, the velocity) deviation in units of the
half-widths must have a norm of at most 1; a NaN norm rejects. A state without velocity never
meets a velocity constraint. The frame tag is not examined.

Args:
    state (CartesianState): The chaser relative to the chief [km, km/s].

Returns:
    bool: True when the state is inside every constrained ellipsoid.)")
      .readonly_field<&RelativeWaypointTarget::center>("center", "Commanded relative position [km].")
      .readonly_field<&RelativeWaypointTarget::position_tolerance>(
          "position_tolerance", "Per-axis half-widths of the position ellipsoid [km].")
      .readonly_field<&RelativeWaypointTarget::velocity>("velocity", "The velocity constraint, or None.")
      .getter<&RelativeWaypointTarget::constraint_count>("constraint_count", "3, or 6 with a velocity constraint.")
      .repr<&RelativeWaypointTarget::repr>()
      .record_equality()
      .hash<&RelativeWaypointTarget::hash>();
}
