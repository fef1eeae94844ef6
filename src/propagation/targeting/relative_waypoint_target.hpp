// A commanded chief-relative state with its own acceptance tolerances. Tolerance is a mission
// requirement that differs between the waypoints of a staged approach, so it travels with the
// target. All quantities are in the chief's RIC axes, static velocity convention.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "elements/cartesian_state.hpp"
#include "frames/cartesian_vector.hpp"

namespace nv {

// Per-axis half-widths of a target built from a centre alone [km] and of a velocity constraint
// built from a centre alone [km/s].
inline constexpr double DEFAULT_WAYPOINT_POSITION_TOLERANCE = 0.05;
inline constexpr double DEFAULT_WAYPOINT_VELOCITY_TOLERANCE = 5e-5;

struct RelativeVelocityConstraint {
  CartesianVector center;  // km/s
  CartesianVector tolerance{DEFAULT_WAYPOINT_VELOCITY_TOLERANCE, DEFAULT_WAYPOINT_VELOCITY_TOLERANCE,
                            DEFAULT_WAYPOINT_VELOCITY_TOLERANCE};  // km/s, not validated

  static RelativeVelocityConstraint from_center(const CartesianVector& center) { return {center}; }
  RelativeVelocityConstraint with_tolerance(const CartesianVector& value) const { return {center, value}; }

  std::uint64_t hash() const;
  // "RelativeVelocityConstraint(center=(0, 0.001, 0), tolerance=(0.00005, 0.00005, 0.00005))"
  std::string repr() const;
  friend bool operator==(const RelativeVelocityConstraint&, const RelativeVelocityConstraint&) = default;
};

struct RelativeWaypointTarget {
  CartesianVector center;  // km
  CartesianVector position_tolerance{DEFAULT_WAYPOINT_POSITION_TOLERANCE, DEFAULT_WAYPOINT_POSITION_TOLERANCE,
                                     DEFAULT_WAYPOINT_POSITION_TOLERANCE};  // km, not validated
  // Absent: the arrival velocity is free.
  std::optional<RelativeVelocityConstraint> velocity;

  static RelativeWaypointTarget from_center(const CartesianVector& center) { return {center}; }
  RelativeWaypointTarget with_position_tolerance(const CartesianVector& value) const;
  RelativeWaypointTarget with_velocity(const CartesianVector& velocity_center) const;
  RelativeWaypointTarget with_velocity_constraint(const RelativeVelocityConstraint& constraint) const;

  // The rows of a targeting system: 3 for a position-only target, 6 with a velocity constraint.
  std::size_t constraint_count() const { return velocity ? 6 : 3; }
  // Inside both acceptance ellipsoids (a NaN norm never is); the frame tag is not examined. A
  // velocity constraint is never met by a state without velocity.
  bool accepts(const CartesianState& state) const;

  std::uint64_t hash() const;
  // "RelativeWaypointTarget(center=(1, 2, 3), constraint_count=3)"
  std::string repr() const;
  friend bool operator==(const RelativeWaypointTarget&, const RelativeWaypointTarget&) = default;
};

}  // namespace nv
