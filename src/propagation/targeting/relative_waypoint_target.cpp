/*
 * Builds, tests, hashes and prints chief-relative waypoint targets. The with_ functions leave the
 * target they are called on unchanged and return an altered copy. Acceptance divides each
 * deviation by its axis tolerance, so position and, when constrained, velocity are each compared
 * with the same limit of 1.
 */
#include "propagation/targeting/relative_waypoint_target.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/copy_with.hpp"
#include "core/format.hpp"
#include "core/hash.hpp"

namespace nv {
namespace {

std::string triple(const CartesianVector& v) {
  return fmt::format("({}, {}, {})", format_display(v.x), format_display(v.y), format_display(v.z));
}

void add(FieldHasher& hasher, const CartesianVector& v) { hasher.add(v.x).add(v.y).add(v.z); }

// The deviation in units of the half-widths; a zero or NaN half-width makes it NaN or infinite.
double ellipsoid_norm(const CartesianVector& value, const CartesianVector& center, const CartesianVector& half) {
  // With half-widths of 0.05, a miss of 0.04 on two axes gives 0.8 and 0.8, a norm of about 1.13:
  // outside, although each axis alone is within its half-width.
  const double x = (value.x - center.x) / half.x;
  const double y = (value.y - center.y) / half.y;
  const double z = (value.z - center.z) / half.z;
  // The squares drop the sign, so a negative half-width acts like its absolute value.
  return std::sqrt(x * x + y * y + z * z);
}

}  // namespace

std::uint64_t RelativeVelocityConstraint::hash() const {
  FieldHasher hasher;
  add(hasher, center);
  add(hasher, tolerance);
  return hasher.finish();
}

std::string RelativeVelocityConstraint::repr() const {
  return "RelativeVelocityConstraint(center=" + triple(center) + ", tolerance=" + triple(tolerance) + ")";
}

RelativeWaypointTarget RelativeWaypointTarget::with_position_tolerance(const CartesianVector& value) const {
  return copy_with(*this, &RelativeWaypointTarget::position_tolerance, value);
}

RelativeWaypointTarget RelativeWaypointTarget::with_velocity(const CartesianVector& velocity_center) const {
  return with_velocity_constraint(RelativeVelocityConstraint::from_center(velocity_center));
}

RelativeWaypointTarget RelativeWaypointTarget::with_velocity_constraint(
    const RelativeVelocityConstraint& constraint) const {
  return copy_with(*this, &RelativeWaypointTarget::velocity, constraint);
}

bool RelativeWaypointTarget::accepts(const CartesianState& state) const {
  const bool position_inside = ellipsoid_norm(state.position, center, position_tolerance) <= 1.0;
  if (!velocity) return position_inside;
  // Must precede the dereference below; it also refuses a state whose position is inside.
  if (!state.velocity) return false;
  return position_inside && ellipsoid_norm(*state.velocity, velocity->center, velocity->tolerance) <= 1.0;
}

std::uint64_t RelativeWaypointTarget::hash() const {
  FieldHasher hasher;
  add(hasher, center);
  add(hasher, position_tolerance);
  // The 0 or 1 marker records whether a constraint follows, so the two forms feed the hasher
  // different sequences.
  if (!velocity) {
    hasher.add(std::uint8_t{0});
  } else {
    hasher.add(std::uint8_t{1});
    add(hasher, velocity->center);
    add(hasher, velocity->tolerance);
  }
  return hasher.finish();
}

// Tolerances and the velocity centre are left out, so unequal targets can print the same text.
std::string RelativeWaypointTarget::repr() const {
  return fmt::format("RelativeWaypointTarget(center={}, constraint_count={})", triple(center), constraint_count());
}

}  // namespace nv
