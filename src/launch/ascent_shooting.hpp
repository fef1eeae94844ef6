// The ascent evaluations a guided-ascent shooting solve iterates on: the injection residuals of
// a candidate (azimuth, kick angle, cutoff), the classification of a solve that failed, and the
// recorded flight of the accepted candidate.
#pragma once

#include <cstddef>
#include <expected>

#include "launch/ascent.hpp"
#include "launch/launch_errors.hpp"

namespace nv {

// What every evaluation of one solve shares: the vehicle and pad, the liftoff epoch and its
// precomputed TEME state, and the injection target.
struct ShootingContext {
  const LaunchVehicle* vehicle;
  const LaunchSite* site;
  ModifiedJulianDate launch_epoch;
  CartesianState liftoff;
  double target_raan = 0.0;               // rad
  double target_speed = 0.0;              // km/s
  double target_flight_path_angle = 0.0;  // rad
};

struct ShootingSettings {
  KickTrigger trigger;
  double tolerance = 0.0;  // km/s, on the injection speed
  PerformancePriority priority = PerformancePriority::Balanced;
};

struct ShootingCandidate {
  double azimuth = 0.0;     // rad
  double kick_angle = 0.0;  // rad; clamped into [0, π/2]
  double cutoff = 0.0;      // s; flown no earlier than 0.01 s
};

// Node, flight-path angle and speed of the injection minus the target's; the node difference is
// wrapped into (−π, π].
struct InjectionResiduals {
  double raan = 0.0;
  double flight_path_angle = 0.0;
  double speed = 0.0;
};

struct CandidateProfile {
  AscentProfile profile;
  double azimuth = 0.0;
  double kick_angle = 0.0;  // as clamped
  double cutoff = 0.0;      // as passed
  std::size_t iterations = 0;
  double residual_norm = 0.0;
};

// The node of the orbit through an injection state minus `target_raan`, reduced into (−π, π]:
// the node from h = r × v as atan2(h_x, −h_y) (0 for an equatorial orbit, |(h_x, h_y)| ≤ 1e-9).
// The reduction matters to a caller scanning for a sign change: a difference left in (−2π, 2π)
// jumps by nearly 2π where the node passes through 0 and hides a crossing next to it.
double injection_node_error(const CartesianState& injection, double target_raan);

std::expected<InjectionResiduals, AscentError> candidate_injection_residuals(const ShootingSettings& settings,
                                                                             const ShootingContext& context,
                                                                             const ShootingCandidate& candidate);

// Over budget when a burn to depletion at this azimuth and kick falls short of the target speed
// by more than the tolerance; otherwise (a failed flight included) not converged.
AscentSolveError classify_shooting_failure(const ShootingSettings& settings, const ShootingContext& context,
                                           std::size_t iterations, double azimuth, double kick_angle,
                                           double residual_norm);

std::expected<CandidateProfile, AscentError> fly_candidate_profile(const ShootingSettings& settings,
                                                                   const ShootingContext& context,
                                                                   const ShootingCandidate& candidate,
                                                                   std::size_t iterations, double residual_norm);

}  // namespace nv
