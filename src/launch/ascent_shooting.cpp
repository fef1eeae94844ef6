/*
 * Measures how far a guessed azimuth, kick angle and cutoff miss the injection target, and records
 * the flight of a chosen guess. The residual evaluation and the recorded flight build their
 * steering through the same helper and take the same step for the priority, so both fly one guess
 * on the same inputs. A failed solve is judged by a third flight with no commanded cutoff. Each
 * flight starts from the context's precomputed liftoff state and dereferences its vehicle and site
 * pointers, which must be valid during the call.
 */
#include "launch/ascent_shooting.hpp"

#include <algorithm>
#include <cmath>

#include "core/constants.hpp"

namespace nv {
namespace {

using constants::HALF_PI;
using constants::PI;
using constants::TWO_PI;

constexpr double MINIMUM_CUTOFF = 0.01;  // s

// NaN is refused first because std::clamp would pass it through. Anything else lands in range:
// -0.1 becomes 0 and 2.0 becomes π/2.
std::expected<double, AscentError> clamped_kick(double kick_angle) {
  if (std::isnan(kick_angle)) return std::unexpected(AscentError::InvalidKickAngle{kick_angle});
  return std::clamp(kick_angle, 0.0, HALF_PI);
}

// The steering of a candidate: clamped kick, checked trigger, cutoff raised to 0.01 s (NaN flies
// 0.01 s, an infinite one is refused).
std::expected<GravityTurnSteering, AscentError> candidate_steering(const ShootingSettings& settings,
                                                                   const ShootingCandidate& candidate) {
  auto kick = clamped_kick(candidate.kick_angle);
  if (!kick) return std::unexpected(std::move(kick.error()));
  if (auto ok = settings.trigger.validate(); !ok) return std::unexpected(std::move(ok.error()));
  if (std::isinf(candidate.cutoff)) return std::unexpected(AscentError::InvalidCutoff{candidate.cutoff});
  // NaN needs its own test, since std::max with NaN as its first argument returns NaN.
  const double cutoff = std::isnan(candidate.cutoff) ? MINIMUM_CUTOFF : std::max(candidate.cutoff, MINIMUM_CUTOFF);
  return GravityTurnSteering{settings.trigger, cutoff, *kick};
}

// fmod keeps the sign of its argument, so -0.1 stays -0.1 until 2π is added, giving about 6.183.
double reduce(double angle) {
  double r = std::fmod(angle, TWO_PI);
  if (r < 0.0) r += TWO_PI;
  return r;
}

}  // namespace

double injection_node_error(const CartesianState& injection, double target_raan) {
  // A state without a velocity yields h = 0 and so falls to node 0 below.
  const CartesianVector h = injection.position.cross(injection.velocity.value_or(CartesianVector{}));
  const double node = std::sqrt(h.x * h.x + h.y * h.y) > 1e-9 ? reduce(std::atan2(h.x, -h.y)) : 0.0;
  double error = reduce(node - target_raan);
  // Node 6.2 against target 0.1 differs by 6.1, which becomes about -0.183, the short way round.
  if (error > PI) error -= TWO_PI;
  return error;
}

std::expected<InjectionResiduals, AscentError> candidate_injection_residuals(const ShootingSettings& settings,
                                                                             const ShootingContext& context,
                                                                             const ShootingCandidate& candidate) {
  auto steering = candidate_steering(settings, candidate);
  if (!steering) return std::unexpected(std::move(steering.error()));
  auto flight = fly_to_injection(*context.vehicle, *context.site, context.launch_epoch, AscentSteering{*steering},
                                 context.liftoff, candidate.azimuth, ascent_step(settings.priority));
  if (!flight) return std::unexpected(std::move(flight.error()));
  const CartesianVector& r = flight->state.position;
  const CartesianVector& v = *flight->state.velocity;
  const double raan = injection_node_error(flight->state, context.target_raan);
  const double speed = v.magnitude();
  // Rounding can push the ratio just past ±1 when velocity is nearly parallel to position, and
  // asin would then return NaN.
  const double gamma = std::asin(std::clamp(r.dot(v) / (r.magnitude() * speed), -1.0, 1.0));
  return InjectionResiduals{raan, gamma - context.target_flight_path_angle, speed - context.target_speed};
}

AscentSolveError classify_shooting_failure(const ShootingSettings& settings, const ShootingContext& context,
                                           std::size_t iterations, double azimuth, double kick_angle,
                                           double residual_norm) {
  const AscentSolveError stalled = AscentSolveError::CorrectorNotConverged{iterations, residual_norm};
  auto kick = clamped_kick(kick_angle);
  if (!kick) return stalled;
  const GravityTurnSteering steering{settings.trigger, std::nullopt, *kick};
  auto flight = fly_to_injection(*context.vehicle, *context.site, context.launch_epoch, AscentSteering{steering},
                                 context.liftoff, azimuth, ascent_step(settings.priority));
  if (!flight) return stalled;
  const double achieved = flight->state.velocity->magnitude();
  // With a tolerance of 0.01 km/s, a target of 7.80 is over budget against 7.75 achieved, but not
  // against 7.795.
  if (context.target_speed > achieved + settings.tolerance)
    return AscentSolveError::InjectionSpeedOverBudget{context.target_speed, achieved};
  return stalled;
}

std::expected<CandidateProfile, AscentError> fly_candidate_profile(const ShootingSettings& settings,
                                                                   const ShootingContext& context,
                                                                   const ShootingCandidate& candidate,
                                                                   std::size_t iterations, double residual_norm) {
  auto steering = candidate_steering(settings, candidate);
  if (!steering) return std::unexpected(std::move(steering.error()));
  // The empty coast list matches fly_to_injection, which flies without coasts.
  auto profile = fly_ascent(*context.vehicle, *context.site, context.launch_epoch, {}, AscentSteering{*steering},
                            context.liftoff, candidate.azimuth, ascent_step(settings.priority));
  if (!profile) return std::unexpected(std::move(profile.error()));
  // A cutoff of 0.003 s is reported as 0.003 although 0.01 s was flown. The iteration count and
  // residual norm are the caller's, not recomputed here.
  return CandidateProfile{std::move(*profile), candidate.azimuth, steering->kick_angle,
                          candidate.cutoff,    iterations,        residual_norm};
}

}  // namespace nv
