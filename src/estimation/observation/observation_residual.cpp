/*
 * Compares one observation with one expected state and reports observed minus expected for the
 * channels it can predict. residual_against_state completes the observer's velocity, brings the
 * states into the observation's frame, predicts the channels, then builds an observed position and
 * hands it to orbit_relative_residual for the RIC closure. Angles and their rates come from the
 * light-time geometry, ranges and range rates from the geometric one. With a TDOA but no range or
 * angle, tdoa_closure_distance supplies the miss distance instead. Errors end the call early,
 * while a channel that lacks an input for its prediction stays empty.
 */
#include "estimation/observation/observation_residual.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "core/format.hpp"
#include "estimation/observation/light_time.hpp"
#include "estimation/observation/observer_velocity.hpp"
#include "frames/ric.hpp"

namespace nv {

namespace {

Error invalid(std::string message) { return Error::invalid_argument(std::move(message)); }

std::expected<CartesianState, Error> in_frame(const CartesianState& state, ReferenceFrame frame) {
  if (state.reference_frame == frame) return state;
  return state.to_reference_frame(frame, PerformancePriority::Balanced);
}

// Keeps differences across the 0/2π seam small: observed 0.1 and expected 6.2 differ by −6.1, and
// the result is about 0.183. fmod keeps the sign of its dividend, hence the added turn for
// negative remainders. A difference of exactly π comes out as −π.
double wrap_difference(double observed, double expected) {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  double m = std::fmod(observed - expected + std::numbers::pi, two_pi);
  if (m < 0.0) m += two_pi;
  return m - std::numbers::pi;
}

Eigen::Vector3d unit_of_angles(double alpha, double delta) {
  return {std::cos(alpha) * std::cos(delta), std::sin(alpha) * std::cos(delta), std::sin(delta)};
}

}  // namespace

// First-order estimate: the path difference changes fastest along the difference of the two unit
// vectors, so the shortest displacement is the path error divided by that vector's length. With
// the sensors in opposite directions the length is 2, and a residual of 1 µs (about 0.3 km of
// path) gives about 0.15 km.
double tdoa_closure_distance(const Eigen::Vector3d& expected, const Eigen::Vector3d& observer,
                             const Eigen::Vector3d& second, double tdoa_residual) {
  const Eigen::Vector3d a = expected - observer, b = expected - second;
  // The negated comparisons also catch NaN. A target on top of a sensor has no direction to it,
  // and the result is 0.
  if (!(a.squaredNorm() > 0.0) || !(b.squaredNorm() > 0.0)) return 0.0;
  const double q = (a / a.norm() - b / b.norm()).squaredNorm();
  // Both sensors lie in the same direction, so a small displacement does not change the path
  // difference and the division below would be by zero.
  if (!(q > 0.0)) return 0.0;
  return std::abs(tdoa_residual) * SPEED_OF_LIGHT_KM_S / std::sqrt(q);
}

std::expected<ObservationResidual, Error> orbit_relative_residual(const CartesianState& observed,
                                                                  const CartesianState& expected) {
  // Both states are rotated into the expected RIC axes without a rotating-frame term, so a
  // closure built with the expected velocity has no velocity part.
  auto relative = observed.relative_to(expected, RelativeFrame::Inertial);
  if (!relative) return std::unexpected(relative.error());
  if (!relative->velocity) return std::unexpected(invalid("relative state is missing velocity"));
  if (!expected.velocity) return std::unexpected(invalid("expected state is missing velocity"));
  auto rotation = frames::ric_rotation_from_inertial(expected.position, expected.velocity);
  if (!rotation) return std::unexpected(rotation.error());
  const Eigen::Vector3d dr = *rotation * relative->position.to_eigen();
  const Eigen::Vector3d dv = *rotation * relative->velocity->to_eigen();
  const double speed = expected.velocity->to_eigen().norm();
  if (!std::isfinite(speed) || speed == 0.0)
    return std::unexpected(invalid("expected velocity magnitude must be positive"));
  const double r_e = expected.position.to_eigen().norm();
  if (!std::isfinite(r_e) || r_e == 0.0)
    return std::unexpected(invalid("expected position magnitude must be positive"));
  ObservationResidual out{observed.epoch};
  out.cross_line_of_sight = dr.norm();
  // An observed position ahead of the expected one gives a negative time: 7.5 km ahead at 7.5 km/s
  // is −1 s.
  out.time = -dr.y() / speed;
  out.radial = dr.x();
  out.in_track = dr.y();
  out.cross_track = dr.z();
  out.velocity = dv.norm();
  out.radial_velocity = dv.x();
  out.in_track_velocity = dv.y();
  out.cross_track_velocity = dv.z();
  // Cross-track offset as an angle seen from the Earth's centre, with opposite sign: 7 km at a
  // radius of 7000 km gives about −0.001 rad.
  out.beta = -std::atan2(dr.z(), r_e);
  out.height = -dr.x() - (dr.y() * dr.y() + dr.z() * dr.z()) / r_e;
  return out;
}

std::expected<ObservationResidual, Error> residual_against_state(const Observation& observation,
                                                                 const CartesianState& expected_in) {
  constexpr double c = SPEED_OF_LIGHT_KM_S;
  const auto& topo = observation.topocentric_state;
  const auto& e = topo.elements();
  // A ground site given by position alone moves with the Earth; anything else without a velocity
  // is refused by the derivation, naming the missing velocity.
  auto observer_state = observer_with_velocity(topo.origin_state());
  if (!observer_state) return std::unexpected(std::move(observer_state.error()));
  const CartesianState& observer = *observer_state;
  // Nothing is propagated here, so the epochs must be equal before a difference of the two states
  // means anything.
  if (observer.epoch != expected_in.epoch)
    return std::unexpected(invalid("observation and expected state epochs must match"));
  auto expected = in_frame(expected_in, topo.reference_frame());
  if (!expected) return std::unexpected(expected.error());
  auto relative = expected->relative_to(observer, RelativeFrame::Inertial);
  if (!relative) return std::unexpected(relative.error());
  if (!relative->velocity) return std::unexpected(invalid("expected relative state is missing velocity"));
  const Eigen::Vector3d rho = relative->position.to_eigen();
  const Eigen::Vector3d rho_dot = relative->velocity->to_eigen();
  const double j = rho.norm();
  if (!std::isfinite(j))
    return std::unexpected(invalid(
        fmt::format("expected observation range is non-finite ({}) at {} (diverged prediction or bad ephemeris)",
                    format_display(j), observer.epoch.to_string())));
  // The range divides several terms below, so a target at the observer's own position has to stop
  // here.
  if (rho.squaredNorm() == 0.0)
    return std::unexpected(
        invalid(fmt::format("expected observation range is non-positive ({} km) at {} (bad geometry)",
                            format_display(j), observer.epoch.to_string())));

  const Eigen::Vector3d e_pos = expected->position.to_eigen();
  double d2 = 0.0;
  std::optional<double> rdot2;
  std::optional<Eigen::Vector3d> second_position;
  const auto& payload = observation.signal_measurement;
  if (payload) {
    auto second = in_frame(payload->second_origin_state, topo.reference_frame());
    if (!second) return std::unexpected(second.error());
    const Eigen::Vector3d leg = e_pos - second->position.to_eigen();
    d2 = leg.norm();
    second_position = second->position.to_eigen();
    // Without the second sensor's velocity this rate stays empty, and the two-leg range rate and
    // the FDOA are then left out rather than computed from one leg.
    if (d2 * d2 > 0.0 && second->velocity && expected->velocity)
      rdot2 = leg.dot(expected->velocity->to_eigen() - second->velocity->to_eigen()) / d2;
  }
  if (!expected->velocity) return std::unexpected(invalid("expected state is missing velocity"));
  const Eigen::Vector3d v = expected->velocity->to_eigen();

  const bool angles = e.right_ascension || e.declination || e.right_ascension_rate || e.declination_rate;
  Eigen::Vector3d e_hat = rho / j;
  std::optional<Eigen::Vector3d> offset;
  double alpha_e = 0.0, delta_e = 0.0;
  RetardedGeometry geometry;
  if (angles) {
    auto solved = retarded_geometry(observation.light_time_correction, rho, rho_dot, v, e_pos,
                                    frame_rotation_vector(topo.reference_frame()));
    if (!solved) return std::unexpected(solved.error());
    geometry = *solved;
    const auto& rp = geometry.retarded_position;
    alpha_e = std::atan2(rp.y(), rp.x());
    delta_e = std::atan2(rp.z(), std::hypot(rp.x(), rp.y()));
    if (observation.light_time_correction) {
      e_hat = unit_of_angles(alpha_e, delta_e);
      // The geometric direction minus the apparent one. Added to the observed direction below, it
      // takes the light-time shift out, so an observation that matches the prediction closes at
      // the geometric position with no false miss distance.
      offset = rho / j - e_hat;
    }
  } else if (observation.light_time_correction && !std::isfinite(v.norm())) {
    // No angle channel needs this geometry, so the result is dropped and only an error from the
    // solver matters.
    auto solved = retarded_geometry(true, rho, rho_dot, v);
    if (!solved) return std::unexpected(solved.error());
  }

  Eigen::Vector3d p = rho;
  if (payload && e.range) {
    // The whole error of the two-leg sum is put on the observer's leg, and measured angles are not
    // used for the position. With legs of 1000 and 1200 km and a measured 2210 km, the 10 km
    // excess scales rho by 1.01.
    p = rho * (1.0 + (*e.range - (j + d2)) / j);
  } else if (e.right_ascension && e.declination) {
    // A missing range is replaced by the expected one, so the closure then shows only the miss
    // across the line of sight. A single angle without range reaches none of these branches, and p
    // stays at the expected position.
    Eigen::Vector3d o_hat = unit_of_angles(*e.right_ascension, *e.declination);
    if (offset) o_hat += *offset;
    p = o_hat * (e.range ? *e.range : j);
  } else if (e.range) {
    p = *e.range * rho / j;
  }
  CartesianState observed{observer.epoch, CartesianVector::from_eigen(observer.position.to_eigen() + p),
                          expected->velocity, std::nullopt, observer.reference_frame};

  const double rdot1 = rho.dot(rho_dot) / j;
  ObservationResidual out{observer.epoch};
  if (e.right_ascension && angles) out.right_ascension = wrap_difference(*e.right_ascension, alpha_e);
  if (e.declination && angles) out.declination = *e.declination - delta_e;
  if (e.range) out.range = payload ? *e.range - (j + d2) : *e.range - j;
  if (e.range_rate) {
    if (!payload)
      out.range_rate = *e.range_rate - rdot1;
    else if (rdot2)
      out.range_rate = *e.range_rate - (rdot1 + *rdot2);
  }
  if (angles && (e.right_ascension_rate || e.declination_rate)) {
    const auto rates = topocentric_angle_rates(CartesianVector::from_eigen(geometry.retarded_position),
                                               CartesianVector::from_eigen(geometry.retarded_velocity));
    if (e.right_ascension_rate && rates.right_ascension_rate)
      out.right_ascension_rate = *e.right_ascension_rate - *rates.right_ascension_rate;
    if (e.declination_rate && rates.declination_rate)
      out.declination_rate = *e.declination_rate - *rates.declination_rate;
  }
  if (e.right_ascension && e.declination) {
    const Eigen::Vector3d o_hat = unit_of_angles(*e.right_ascension, *e.declination);
    // Compared with the apparent direction when light-time correction is on, without the offset
    // used for the position. The clamp keeps rounding from turning acos into NaN.
    out.angle = std::acos(std::clamp(o_hat.dot(e_hat), -1.0, 1.0));
  }
  // Right ascension circles shrink with the cosine of declination: at 60° a rate residual of 2
  // µrad/s counts as 1 µrad/s on the sky.
  if (out.right_ascension_rate && out.declination_rate && e.declination)
    out.angular_rate = std::hypot(*out.declination_rate, std::cos(*e.declination) * *out.right_ascension_rate);
  if (payload && payload->tdoa) out.tdoa = *payload->tdoa - (d2 - j) / c;
  if (payload && payload->has_fdoa_channel() && rdot2)
    out.fdoa = *payload->fdoa - (*payload->transmission_frequency / c) * (*rdot2 - rdot1);

  if (e.range || e.right_ascension || e.declination) {
    auto closure = orbit_relative_residual(observed, *expected);
    if (!closure) return std::unexpected(closure.error());
    // The closure is a fresh record with empty channels, so assigning it to out would erase the
    // deltas computed above. A new channel field must be copied back here as well.
    const auto deltas = out;
    out = *closure;
    out.right_ascension = deltas.right_ascension;
    out.declination = deltas.declination;
    out.range = deltas.range;
    out.range_rate = deltas.range_rate;
    out.right_ascension_rate = deltas.right_ascension_rate;
    out.declination_rate = deltas.declination_rate;
    out.tdoa = deltas.tdoa;
    out.fdoa = deltas.fdoa;
    out.angle = deltas.angle;
    out.angular_rate = deltas.angular_rate;
  } else if (out.tdoa) {
    // out.tdoa is set only when a payload exists, and the payload block has then filled
    // second_position, so both dereferences hold.
    out.cross_line_of_sight = tdoa_closure_distance(e_pos, observer.position.to_eigen(), *second_position, *out.tdoa);
  }
  return out;
}

}  // namespace nv
