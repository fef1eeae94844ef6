/*
 * Turns known states into observations, with or without noise, and decides whether a target may be
 * observed at all. Both observation builders first take geometric angles and range from the line
 * of sight, then pass them through the light-time solve, which replaces the angles and leaves
 * range and range rate alone. The simulated path then adds noise from a stream whose starting
 * state depends only on the call's arguments, so no generator is shared between calls. The
 * constraint gate stands apart: the builders do not call it, and a caller that wants only
 * observable targets runs it first.
 */
#include "estimation/observation/simulated_observation.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include <Eigen/Geometry>
#include <fmt/format.h>

#include "core/format.hpp"
#include "core/hash.hpp"
#include "access/access_grid_build.hpp"
#include "access/sensor_access_grid.hpp"
#include "estimation/observation/light_time.hpp"
#include "math/splitmix64.hpp"

namespace nv {
namespace {

// Multiplier of the 64-bit FNV hash. Changing it changes every simulated noise value for a given
// seed.
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;
// Compared both with squared distances (km²) and with a distance (km). As a bound on x² + y² it
// means about 3.2e-5 km, or 3 cm, from the polar axis.
constexpr double RATE_GUARD = 1e-9;

// Mixes one word into the state a byte at a time, lowest byte first, by xor and then multiply. The
// bytes are taken by shifting, so the result does not depend on the byte order of the machine.
void absorb(std::uint64_t& state, std::uint64_t word) {
  for (int i = 0; i < 8; ++i) {
    state ^= (word >> (8 * i)) & 0xFFu;
    state *= FNV_PRIME;
  }
}

Error missing_truth(const Sensor& sensor, const char* element) {
  return Error::invalid_argument(
      fmt::format("sensor '{}' declares noise for '{}', but the truth geometry has no {} (e.g. a rate against a "
                  "velocity-free or pole-singular target state)",
                  sensor.id, element, element));
}

Error out_of_scope(const Sensor& sensor, const char* noise, const char* kind) {
  return Error::invalid_argument(fmt::format(
      "sensor '{}' declares {}, but {} synthesis is out of scope for simulated observations", sensor.id, noise, kind));
}

// Cosine headroom of the quick Earth-angle reject: about 1e-9 rad of angle away from the limit
// near 100°, far above the rounding of either evaluation.
constexpr double EARTH_REJECT_GUARD = 1e-9;

}  // namespace

// Gives both bodies or nothing: a failure of either one drops its error and returns an empty
// result.
std::optional<SunMoonPositions> analytic_sun_moon_positions(const ModifiedJulianDate& epoch) {
  const auto sun = analytic_sun_position(epoch);
  if (!sun) return std::nullopt;
  const auto moon = analytic_moon_position(epoch);
  if (!moon) return std::nullopt;
  return SunMoonPositions{*sun, *moon};
}

// Runs from cheap to costly: the exact epoch match, the Earth-angle reject, then the full margin.
// The reject may only answer false; a target that passes it still needs the margin to be accepted.
bool target_meets_sensor_constraints(const CartesianState& observer, const CartesianState& target,
                                     const SensorConstraints& constraints, const SunMoonPositions& bodies) {
  if (!(observer.epoch == target.epoch)) return false;
  const Eigen::Vector3d o = observer.position.to_eigen();
  const Eigen::Vector3d t = target.position.to_eigen();
  // Most targets of a network sit below a given site's horizon. The Earth term alone rejects
  // them without the full margin, whose Earth term would be negative as well; the reject keeps
  // well clear of rounding, so a target near the limit still goes through the full margin.
  const double limit = constraints.minimum_earth_angle;
  // Comparing cosines orders angles only between 0 and π, so another limit, NaN included, skips
  // the shortcut and is left to the full margin.
  if (limit > 0.0 && limit <= std::numbers::pi) {
    const Eigen::Vector3d los = t - o;
    const double denominator = los.norm() * o.norm();
    // The left side is the cosine of the angle between the line of sight and the direction to the
    // Earth's centre; a larger cosine means a smaller angle. With a limit of 100° (cosine -0.174),
    // a site at x = 6378 and a target at x = -7000 give 1 and are rejected, while a target at x =
    // 7000 gives -1 and goes on. A zero denominator, from coincident points or an observer at the
    // centre, also goes on to the full margin.
    if (denominator > 0.0 && std::isfinite(denominator) &&
        -los.dot(o) / denominator > std::cos(limit) + EARTH_REJECT_GUARD) {
      return false;
    }
  }
  const double margin =
      access_constraint_margin(o, t, bodies.sun, bodies.moon, t - o, constraints, nullptr, {}, std::nullopt);
  return margin >= 0.0;
}

bool target_meets_sensor_constraints(const CartesianState& observer, const CartesianState& target,
                                     const SensorConstraints& constraints) {
  // Only the observer's epoch is used here; the overload called next rejects a target at another
  // epoch.
  const auto bodies = analytic_sun_moon_positions(observer.epoch);
  return bodies && target_meets_sensor_constraints(observer, target, constraints, *bodies);
}

// Solves for where the target was when the light left it, then takes angles and rates from that
// position and velocity. Both states must be in the same frame, since their vectors are subtracted
// without conversion and the target's frame alone supplies the rotation.
std::expected<TopocentricElements, Error> solve_light_time_geometry(const TopocentricElements& elements,
                                                                    const CartesianState& observer,
                                                                    const CartesianState& target) {
  if (!observer.velocity || !target.velocity) return elements;
  // Light travels straight in an inertial frame: in an Earth-fixed one the solve runs with the
  // inertial velocities of the frame that coincides with it at reception.
  const Eigen::Vector3d omega = frame_rotation_vector(target.reference_frame);
  const Eigen::Vector3d d = target.position.to_eigen() - observer.position.to_eigen();
  // Inertial relative velocity: the rotation terms of target and observer, omega × position each,
  // differ by omega × d. The vector v below is the target's own inertial velocity, whose size is
  // the speed quoted in the error.
  const Eigen::Vector3d u = target.velocity->to_eigen() - observer.velocity->to_eigen() + omega.cross(d);
  const Eigen::Vector3d v = target.velocity->to_eigen() + omega.cross(target.position.to_eigen());
  auto solved = light_time_linear_geometry(d, u, v);
  if (!solved) return std::unexpected(solved.error());
  // The result has two levels: the outer one carries a solver error, the inner one is empty when
  // no retarded solution exists.
  if (!*solved) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("target speed {} km/s is at or above the speed of light; no retarded solution exists",
                    format_display(v.norm()))));
  }
  const Eigen::Vector3d& p = (*solved)->retarded_position;
  // Takes the rotation out again, so the rates below are those seen in the states' own frame, like
  // the angles.
  const Eigen::Vector3d w = (*solved)->retarded_velocity - omega.cross(p);
  const double x = p.x(), y = p.y(), z = p.z();
  const double g = x * x + y * y;
  const double s = std::sqrt(g);
  TopocentricElements out = elements;
  // The angle lies between -π and π and is not wrapped to start at zero: x = 0, y = -1 gives -π/2.
  out.right_ascension = std::atan2(y, x);
  out.declination = std::atan2(z, s);
  // A requested rate can still come back empty close to the polar axis, where right ascension is
  // undefined. Away from it, p = (3, 4, 0) and w = (0, 5, 0) give 15 / 25 = 0.6 rad/s.
  if (elements.right_ascension_rate) {
    out.right_ascension_rate = g > RATE_GUARD ? std::optional<double>((x * w.y() - y * w.x()) / g) : std::nullopt;
  }
  // Derivative of atan2(z, s). For p = (3, 4, 12) and w = (0, 0, 1.69), g = 25, s = 5 and h = 169,
  // so the rate is 42.25 / 845 = 0.05 rad/s. The guard is on s, not g, so this rate survives
  // nearer to the axis than the right-ascension rate does.
  if (elements.declination_rate) {
    const double h = g + z * z;
    out.declination_rate = h > RATE_GUARD && s > RATE_GUARD
                               ? std::optional<double>((g * w.z() - z * (x * w.x() + y * w.y())) / (h * s))
                               : std::nullopt;
  }
  return out;
}

// Each id is hashed to a word first, so the pairs "ab", "c" and "a", "bc" are not absorbed as the
// same run of bytes. The order of the words is part of the result: reordering them changes all
// simulated noise.
std::uint64_t simulation_stream_state(std::uint64_t seed, const ModifiedJulianDate& epoch, std::string_view sensor_id,
                                      std::string_view target_id) {
  std::uint64_t state = SIMULATION_STREAM_BASIS;
  absorb(state, seed);
  absorb(state, static_cast<std::uint64_t>(epoch.days()));
  absorb(state, static_cast<std::uint64_t>(epoch.nanoseconds()));
  absorb(state, fnv1a64(sensor_id));
  absorb(state, fnv1a64(target_id));
  return state;
}

// Works in three stages: geometric truth, light-time correction, then noise channel by channel.
// The epoch argument seeds the noise and stamps the result, so it has to be the epoch of both
// states.
std::expected<Observation, Error> simulate_topocentric_observation(const Sensor& sensor, const CartesianState& observer,
                                                                   const CartesianState& target,
                                                                   const ModifiedJulianDate& epoch,
                                                                   ReferenceFrame frame, std::uint64_t seed,
                                                                   std::string_view target_id) {
  // Truth from the geometric line of sight.
  const CartesianVector d = target.position - observer.position;
  TopocentricElements truth;
  const double range = d.magnitude();
  truth.range = range;
  truth.right_ascension = std::atan2(d.y, d.x);
  truth.declination = std::atan2(d.z, std::sqrt(d.x * d.x + d.y * d.y));
  if (observer.velocity && target.velocity) {
    const CartesianVector u = *target.velocity - *observer.velocity;
    // Projection of the relative velocity on the line of sight, positive when the target recedes:
    // d = (3, 4, 0) and u = (1, 2, 0) give 11 / 5 = 2.2 km/s. A rotating frame needs no extra
    // term, because omega × d is perpendicular to d.
    truth.range_rate = d.dot(u) / range;
    // The light-time solve recomputes these rates; what carries over from here is whether each one
    // is present.
    const TopocentricAngleRates rates = topocentric_angle_rates(d, u);
    truth.right_ascension_rate = rates.right_ascension_rate;
    truth.declination_rate = rates.declination_rate;
  }
  auto corrected = solve_light_time_geometry(truth, observer, target);
  if (!corrected) return std::unexpected(corrected.error());
  truth = *corrected;

  std::uint64_t stream = simulation_stream_state(seed, epoch, sensor.id, target_id);
  if (sensor.tdoa_noise) return std::unexpected(out_of_scope(sensor, "tdoa_noise", "TDOA"));
  if (sensor.fdoa_noise) return std::unexpected(out_of_scope(sensor, "fdoa_noise", "FDOA"));
  // Dividing by cos δ keeps the error on the sky equal to sigma: at a declination of 60° the
  // cosine is 0.5 and the right-ascension noise doubles.
  const double scale =
      truth.declination ? std::max(std::abs(std::cos(*truth.declination)), SIMULATION_POLE_FLOOR) : 1.0;

  // Starts empty, so a truth element whose noise the sensor does not declare is left out of the
  // observation.
  TopocentricElements measured;
  if (const auto sigma = sensor.angular_noise) {
    if (!truth.right_ascension) return std::unexpected(missing_truth(sensor, "right_ascension"));
    if (!truth.declination) return std::unexpected(missing_truth(sensor, "declination"));
    // The draws are separate statements to fix their order. All channels draw from one stream in
    // the order written here, so moving a block changes the simulated values.
    const double n1 = math::gaussian_from_splitmix64(stream);
    const double n2 = math::gaussian_from_splitmix64(stream);
    measured.right_ascension = *truth.right_ascension + (*sigma / scale) * n1;
    measured.declination = *truth.declination + *sigma * n2;
  }
  if (const auto sigma = sensor.angular_rate_noise) {
    // Empty when a state has no velocity or the line of sight runs too close to the polar axis.
    if (!truth.right_ascension_rate) return std::unexpected(missing_truth(sensor, "right_ascension_rate"));
    if (!truth.declination_rate) return std::unexpected(missing_truth(sensor, "declination_rate"));
    const double n3 = math::gaussian_from_splitmix64(stream);
    const double n4 = math::gaussian_from_splitmix64(stream);
    measured.right_ascension_rate = *truth.right_ascension_rate + (*sigma / scale) * n3;
    measured.declination_rate = *truth.declination_rate + *sigma * n4;
  }
  if (const auto sigma = sensor.range_noise) {
    if (!truth.range) return std::unexpected(missing_truth(sensor, "range"));
    measured.range = *truth.range + *sigma * math::gaussian_from_splitmix64(stream);
  }
  if (const auto sigma = sensor.range_rate_noise) {
    if (!truth.range_rate) return std::unexpected(missing_truth(sensor, "range_rate"));
    measured.range_rate = *truth.range_rate + *sigma * math::gaussian_from_splitmix64(stream);
  }

  // Only the origin is converted. The measured angles are not rotated, so they match `frame` only
  // if the states were given in it.
  auto origin = observer.to_reference_frame(frame, PerformancePriority::Balanced);
  if (!origin) return std::unexpected(origin.error());
  return Observation::create(sensor, TopocentricState(measured, *origin, epoch, frame));
}

std::expected<Observation, Error> synthetic_observation_from_states(const Sensor& sensor, const CartesianState& state) {
  const CartesianVector& r = state.position;
  const double range = r.magnitude();
  // Checked before the division by range below, and because a zero vector has no direction to take
  // angles from.
  if (!std::isfinite(range) || range == 0.0) {
    return std::unexpected(Error::invalid_argument("invalid range for synthetic observation"));
  }
  TopocentricElements elements;
  elements.range = range;
  elements.right_ascension = std::atan2(r.y, r.x);
  elements.declination = std::atan2(r.z, std::sqrt(r.x * r.x + r.y * r.y));
  if (state.velocity) elements.range_rate = r.dot(*state.velocity) / range;
  // The centre carries a zero velocity rather than none, since the light-time solve returns its
  // input unchanged when either velocity is absent. A state without velocity therefore keeps its
  // geometric angles.
  const CartesianState centre{state.epoch, CartesianVector{}, CartesianVector{}, std::nullopt, ReferenceFrame::TEME};
  auto origin = centre.to_reference_frame(ReferenceFrame::TEME, PerformancePriority::Balanced);
  if (!origin) return std::unexpected(origin.error());
  // The angles are those of the light-time-retarded position, as the measurement model predicts
  // them: geometric angles would shift a fitted orbit along its track by the distance the body
  // flies during the light time (about 175 m in low orbit).
  auto corrected = solve_light_time_geometry(elements, *origin, state);
  if (!corrected) return std::unexpected(corrected.error());
  return Observation::create(sensor, TopocentricState(*corrected, *origin, state.epoch, ReferenceFrame::TEME));
}

}  // namespace nv
