/*
 * Turns an epoch into seconds since the burn start, those seconds into the mass left, and thrust
 * over that mass into an acceleration vector. burn_mass and finite_burn_acceleration go through
 * the same two helpers, so their masses agree at any epoch. check_burn_direction has to pass
 * beforehand, because direction_to_inertial divides by the length unchecked.
 */
#include "propagation/integrator/finite_burn.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "propagation/integrator/epoch_math.hpp"

namespace nv {

ModifiedJulianDate FiniteBurn::end() const { return add_seconds(start, duration); }

namespace {
// Seconds since the burn start; 0 when the systems cannot be compared.
double seconds_into_burn(const FiniteBurn& burn, const ModifiedJulianDate& epoch) {
  auto tau = seconds_between(epoch, burn.start);
  return tau ? *tau : 0.0;
}

// With 980.665 N and an isp of 100 s the flow is 1 kg/s: 50 kg at the start and a 20 s burn leave
// 30 kg at tau = 30.
double mass_after(const FiniteBurn& burn, double tau) {
  const double burned = std::min(burn.duration, std::max(tau, 0.0));
  return std::max(burn.initial_mass - burned * burn.thrust / (burn.isp * STANDARD_GRAVITY), 0.0);
}
}  // namespace

std::expected<void, PropagationError> check_burn_direction(const Eigen::Vector3d& direction) {
  const double length = direction.norm();
  if (std::isfinite(length) && length > 0.0) return {};
  return std::unexpected(
      PropagationError{PropagationErrorKind::InvalidManeuver, "the burn direction has no unit vector"});
}

double burn_mass(const FiniteBurn& burn, const ModifiedJulianDate& epoch) {
  return mass_after(burn, seconds_into_burn(burn, epoch));
}

Eigen::Vector3d direction_to_inertial(const FiniteBurn& burn, const Eigen::Vector3d& r, const Eigen::Vector3d& v) {
  const Eigen::Vector3d u = burn.direction / burn.direction.norm();
  if (burn.frame != ReferenceFrame::RIC) return u;
  const Eigen::Vector3d radial = r / r.norm();
  const Eigen::Vector3d h = r.cross(v);
  const Eigen::Vector3d cross = h / h.norm();
  // This order points in-track along the motion: r on x and v on y give cross = z, and z × x = y.
  const Eigen::Vector3d in_track = cross.cross(radial);
  return radial * u.x() + in_track * u.y() + cross * u.z();
}

Eigen::Vector3d finite_burn_acceleration(const FiniteBurn& burn, const ModifiedJulianDate& epoch,
                                         const Eigen::Vector3d& r, const Eigen::Vector3d& v) {
  const double tau = seconds_into_burn(burn, epoch);
  // The negated test also sends a NaN tau to zero thrust.
  if (!(tau >= -1e-9 && (burn.runs_on || tau <= burn.duration + 1e-9))) return Eigen::Vector3d::Zero();
  const double mass = mass_after(burn, tau);
  if (mass <= 0.0) return Eigen::Vector3d::Zero();
  // N/kg is m/s²; the force model works in km/s².
  return direction_to_inertial(burn, r, v) * (burn.thrust / (mass * 1000.0));
}

}  // namespace nv
