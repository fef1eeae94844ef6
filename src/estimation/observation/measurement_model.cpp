/*
 * Predicts what a sensor would measure for a given target state, with optional partials, and packs
 * the actual measurements with their weights. Both measurement_vector and measurement_partials
 * take their channel list from observation_channels, so index i means the same channel in the two
 * results. Angles and their rates are computed from the light-time-corrected geometry and chained
 * back to the target state, while ranges, range rates and the two-sensor differences use the
 * geometry at the common epoch. Partials are with respect to position and velocity in the
 * observation's own frame.
 */
#include "estimation/observation/measurement_model.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "estimation/observation/observer_velocity.hpp"

namespace nv {

namespace {

// Selects the channels that need the retarded geometry. A channel whose case in
// measurement_partials reads rp or rv must be listed here, since the geometry is solved only if
// one of these is present.
bool is_angular(MeasurementChannel channel) {
  return channel == MeasurementChannel::RightAscension || channel == MeasurementChannel::Declination ||
         channel == MeasurementChannel::RightAscensionRate || channel == MeasurementChannel::DeclinationRate;
}

// Inverse variance of the noise after dividing by factor: a noise of 0.001 with factor 0.5 gives
// sigma 0.002 and weight 250000. Noise that is absent, zero, negative or not finite falls back to
// unit weight, so the channel still counts.
double weight_of(const std::optional<double>& noise, double factor) {
  if (!noise) return 1.0;
  const double sigma = *noise / factor;
  return std::isfinite(sigma) && sigma > 0.0 ? 1.0 / (sigma * sigma) : 1.0;
}

std::expected<CartesianState, Error> in_frame(const CartesianState& state, ReferenceFrame frame) {
  if (state.reference_frame == frame) return state;
  return state.to_reference_frame(frame, PerformancePriority::Balanced);
}

Error invalid(const char* message) { return Error::invalid_argument(message); }

PartialsRow row_of(const Eigen::Vector3d& p, const Eigen::Vector3d& q) {
  PartialsRow row;
  row << p.transpose(), q.transpose();
  return row;
}

}  // namespace

std::size_t observation_channels(const Observation& observation,
                                 std::array<MeasurementChannel, MAX_MEASUREMENT_CHANNELS>& channels) {
  const auto& e = observation.topocentric_state.elements();
  const auto& payload = observation.signal_measurement;
  // The order must follow the numeric values of MeasurementChannel, because the loop below casts
  // the index straight to a channel. Entries of channels past the returned count are left as they
  // were.
  const bool present[MAX_MEASUREMENT_CHANNELS] = {
      e.right_ascension.has_value(),
      e.declination.has_value(),
      e.range.has_value(),
      e.range_rate.has_value(),
      e.right_ascension_rate.has_value(),
      e.declination_rate.has_value(),
      payload && payload->tdoa.has_value(),
      payload && payload->has_fdoa_channel(),
  };
  std::size_t n = 0;
  for (std::size_t i = 0; i < MAX_MEASUREMENT_CHANNELS; ++i)
    if (present[i]) channels[n++] = static_cast<MeasurementChannel>(i);
  return n;
}

// Pairs a channel with its name, the name of its noise setting and a pointer to that Sensor
// member. Right ascension and declination share one noise member, as do their rates. A value
// outside the enumerators is reported as fdoa.
ChannelNoise channel_noise(MeasurementChannel channel) {
  switch (channel) {
    case MeasurementChannel::RightAscension:
      return {"right_ascension", "angular_noise", &Sensor::angular_noise};
    case MeasurementChannel::Declination:
      return {"declination", "angular_noise", &Sensor::angular_noise};
    case MeasurementChannel::Range:
      return {"range", "range_noise", &Sensor::range_noise};
    case MeasurementChannel::RangeRate:
      return {"range_rate", "range_rate_noise", &Sensor::range_rate_noise};
    case MeasurementChannel::RightAscensionRate:
      return {"right_ascension_rate", "angular_rate_noise", &Sensor::angular_rate_noise};
    case MeasurementChannel::DeclinationRate:
      return {"declination_rate", "angular_rate_noise", &Sensor::angular_rate_noise};
    case MeasurementChannel::Tdoa:
      return {"tdoa", "tdoa_noise", &Sensor::tdoa_noise};
    case MeasurementChannel::Fdoa:
    default:
      return {"fdoa", "fdoa_noise", &Sensor::fdoa_noise};
  }
}

MeasurementVector measurement_vector(const Observation& observation) {
  MeasurementVector out;
  out.size = observation_channels(observation, out.channels);
  const auto& e = observation.topocentric_state.elements();
  const auto& s = observation.sensor;
  // Right-ascension errors grow as 1/cos δ towards the poles; the floor keeps the weight finite.
  const double factor = e.declination ? std::max(std::abs(std::cos(*e.declination)), 1e-6) : 1.0;
  // The optionals are dereferenced without a test because observation_channels lists a channel
  // only when its measurement is present.
  for (std::size_t i = 0; i < out.size; ++i) {
    switch (out.channels[i]) {
      case MeasurementChannel::RightAscension:
        out.values[i] = *e.right_ascension;
        out.weights[i] = weight_of(s.angular_noise, factor);
        break;
      case MeasurementChannel::Declination:
        out.values[i] = *e.declination;
        out.weights[i] = weight_of(s.angular_noise, 1.0);
        break;
      case MeasurementChannel::Range:
        out.values[i] = *e.range;
        out.weights[i] = weight_of(s.range_noise, 1.0);
        break;
      case MeasurementChannel::RangeRate:
        out.values[i] = *e.range_rate;
        out.weights[i] = weight_of(s.range_rate_noise, 1.0);
        break;
      case MeasurementChannel::RightAscensionRate:
        out.values[i] = *e.right_ascension_rate;
        // The rate of right ascension stretches with 1/cos δ just as the angle does, so it takes
        // the same factor; at δ = 60° the weight drops to a quarter.
        out.weights[i] = weight_of(s.angular_rate_noise, factor);
        break;
      case MeasurementChannel::DeclinationRate:
        out.values[i] = *e.declination_rate;
        out.weights[i] = weight_of(s.angular_rate_noise, 1.0);
        break;
      case MeasurementChannel::Tdoa:
        out.values[i] = *observation.signal_measurement->tdoa;
        out.weights[i] = weight_of(s.tdoa_noise, 1.0);
        break;
      case MeasurementChannel::Fdoa:
        out.values[i] = *observation.signal_measurement->fdoa;
        out.weights[i] = weight_of(s.fdoa_noise, 1.0);
        break;
    }
  }
  return out;
}

namespace {

// A row with respect to the inertial target state (r, v + ω × r) carried to the rotating frame's
// state (r, v): the velocity gradient reaches the position through −ω × (·).
PartialsRow to_rotating(const RetardedGeometry& geometry, const Eigen::Vector3d& p, const Eigen::Vector3d& q) {
  // This follows from q·(ω × δr) = −(ω × q)·δr. With a zero frame_rate the row passes through
  // unchanged.
  return row_of(p - geometry.frame_rate.cross(q), q);
}

}  // namespace

// Takes the gradient a of a value with respect to ρ' and returns its row for the target state.
// Velocity moves ρ' by −τ M, hence the velocity half is −τ times the position half; for the
// identity geometry it is zero.
PartialsRow chain_position_only(const RetardedGeometry& geometry, const Eigen::Vector3d& a) {
  const Eigen::Vector3d p = geometry.position_jacobian.transpose() * a;
  return to_rotating(geometry, p, -geometry.light_time * p);
}

PartialsRow chain_position_velocity(const RetardedGeometry& geometry, const Eigen::Vector3d& a,
                                    const Eigen::Vector3d& b) {
  // In a rotating frame the retarded velocity is the inertial one minus ω × ρ', which adds ω × b
  // to the gradient with respect to ρ'.
  const Eigen::Vector3d ma = geometry.position_jacobian.transpose() * (a + geometry.frame_rate.cross(b));
  // The retarded velocity is ρ̇ − v τ̇. Its dot product with b therefore changes by (1 − τ̇) b·δv
  // directly, and by −(v·b) δτ̇ through the light-time rate, which is where w comes in.
  const double w = geometry.target_velocity.dot(b);
  return to_rotating(
      geometry, ma - w * geometry.light_time_rate_by_position,
      -geometry.light_time * ma + (1.0 - geometry.light_time_rate) * b - w * geometry.light_time_rate_by_velocity);
}

// Brings target and observer to one frame and epoch, forms the relative state, solves the light
// time if an angular channel needs it, adds the second sensor if there is a payload, then
// evaluates channel by channel. A failure in one channel fails the whole prediction, so no partial
// result is returned.
std::expected<MeasurementPrediction, Error> measurement_partials(const Observation& observation,
                                                                 const CartesianState& target, bool with_partials) {
  constexpr double c = SPEED_OF_LIGHT_KM_S;
  const auto& topo = observation.topocentric_state;
  const ReferenceFrame frame = topo.reference_frame();

  // A fit calls this for every observation of every trial: a target already in the observation's
  // frame is read where it is, and the relative state is formed in place, as relative_to forms
  // it; relative_to itself runs only to refuse a state it cannot take.
  std::optional<CartesianState> converted;
  if (target.reference_frame != frame) {
    auto x = in_frame(target, frame);
    if (!x) return std::unexpected(x.error());
    converted = std::move(*x);
  }
  // Points into converted or at the caller's target, so converted has to stay in this scope for as
  // long as x is read.
  const CartesianState* x = converted ? &*converted : &target;
  // The observer's velocity enters the relative velocity of every channel's light-time and
  // range-rate terms: a ground site given by position alone moves with the Earth, anything else
  // without one is refused.
  std::optional<CartesianState> derived;
  if (!topo.origin_state().velocity) {
    auto moving = observer_with_velocity(topo.origin_state());
    if (!moving) return std::unexpected(std::move(moving.error()));
    derived = std::move(*moving);
  }
  const CartesianState& origin = derived ? *derived : topo.origin_state();
  // Each path through this branch returns an error. The message from relative_to takes precedence,
  // and the missing-velocity one is used if relative_to accepts the pair. Past this point both
  // velocities can be dereferenced.
  if (x->epoch != origin.epoch || x->reference_frame != origin.reference_frame || !x->velocity || !origin.velocity) {
    auto relative = x->relative_to(origin, RelativeFrame::Inertial);
    if (!relative) return std::unexpected(relative.error());
    return std::unexpected(invalid("satellite state is missing velocity"));
  }
  const Eigen::Vector3d rho = (x->position - origin.position).to_eigen();
  const Eigen::Vector3d rho_dot = (*x->velocity - *origin.velocity).to_eigen();
  const Eigen::Vector3d v = x->velocity->to_eigen();
  const double r = rho.norm();
  // The limit is 1e-9 km; below it the unit vector u and the divisions by r lose their meaning.
  if (!std::isfinite(r) || r < 1e-9)
    return std::unexpected(invalid("satellite too close to observer or state not finite"));

  MeasurementPrediction out;
  out.size = observation_channels(observation, out.channels);
  const auto first = out.channels.begin(), last = first + static_cast<std::ptrdiff_t>(out.size);

  // Its vectors stay uninitialised unless an angular channel is present, and rp and rv below are
  // references into it, so only the angular cases may read them.
  RetardedGeometry geometry;
  if (std::any_of(first, last, is_angular)) {
    auto solved = retarded_geometry(observation.light_time_correction, rho, rho_dot, v, x->position.to_eigen(),
                                    frame_rotation_vector(frame), with_partials);
    if (!solved) return std::unexpected(solved.error());
    geometry = *solved;
  }

  Eigen::Vector3d d2 = Eigen::Vector3d::Zero(), u2 = Eigen::Vector3d::Zero(), dv2 = Eigen::Vector3d::Zero();
  double r2 = 0.0;
  // Stays empty when the second sensor has no velocity. Range and TDOA can still be predicted
  // then, while range rate and FDOA are refused.
  std::optional<double> rdot2;
  const auto& payload = observation.signal_measurement;
  if (payload) {
    auto second = in_frame(payload->second_origin_state, frame);
    if (!second) return std::unexpected(second.error());
    d2 = x->position.to_eigen() - second->position.to_eigen();
    r2 = d2.norm();
    if (r2 < 1e-9) return std::unexpected(invalid("satellite too close to second sensor"));
    u2 = d2 / r2;
    if (second->velocity) {
      dv2 = v - second->velocity->to_eigen();
      rdot2 = d2.dot(dv2) / r2;
    }
  }

  const Eigen::Vector3d u = rho / r;
  const double rdot = rho.dot(rho_dot) / r;
  const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
  std::array<PartialsRow, MAX_MEASUREMENT_CHANNELS> rows;
  const auto& rp = geometry.retarded_position;
  const auto& rv = geometry.retarded_velocity;

  for (std::size_t i = 0; i < out.size; ++i) {
    double value = 0.0;
    PartialsRow row = PartialsRow::Zero();
    switch (out.channels[i]) {
      case MeasurementChannel::RightAscension: {
        // atan2 returns an angle between −π and π, so a direction observed as 350° is predicted as
        // −10°; a residual has to be wrapped before use.
        value = std::atan2(rp.y(), rp.x());
        const double z2 = rp.x() * rp.x() + rp.y() * rp.y();
        // Close to the frame's z axis the right ascension has no usable gradient, so the row stays
        // zero while the value is still returned.
        if (with_partials && z2 > 1e-9) row = chain_position_only(geometry, {-rp.y() / z2, rp.x() / z2, 0.0});
        break;
      }
      case MeasurementChannel::Declination: {
        const double s = std::hypot(rp.x(), rp.y());
        value = std::atan2(rp.z(), s);
        if (with_partials && s > 1e-9) {
          const double r2sq = rp.squaredNorm();
          // Gradient of atan2(z, s) with respect to ρ'; the division by s is why the row is left
          // at zero near the axis.
          row = chain_position_only(geometry, {-rp.z() * rp.x() / (s * r2sq), -rp.z() * rp.y() / (s * r2sq), s / r2sq});
        }
        break;
      }
      case MeasurementChannel::Range:
        // With a payload the range is the sum of both legs, so 1000 km to the observer and 1200 km
        // to the second sensor give 2200 km. The velocity half of the row is zero because no light
        // time is applied here.
        value = payload ? r + r2 : r;
        if (with_partials) row = row_of(payload ? Eigen::Vector3d(u + u2) : u, zero);
        break;
      case MeasurementChannel::RangeRate: {
        if (payload && !rdot2)
          return std::unexpected(invalid("bistatic range-rate requires velocity on satellite and second sensor"));
        value = payload ? rdot + *rdot2 : rdot;
        if (with_partials) {
          // Position changes the range rate only by turning the line of sight, so p is the part of
          // the relative velocity across it, divided by the range. The second leg adds terms of
          // the same form.
          Eigen::Vector3d p = (rho_dot - rdot * u) / r, q = u;
          if (payload) {
            p += (dv2 - *rdot2 * u2) / r2;
            q += u2;
          }
          row = row_of(p, q);
        }
        break;
      }
      case MeasurementChannel::RightAscensionRate: {
        const double z2 = rp.x() * rp.x() + rp.y() * rp.y();
        // The rate itself divides by z2, so unlike the angle it has no value to return here and
        // the prediction stops.
        if (z2 <= 1e-9) return std::unexpected(invalid("RA rate singularity: satellite near observer zenith/nadir"));
        value = (rp.x() * rv.y() - rp.y() * rv.x()) / z2;
        if (with_partials)
          row = chain_position_velocity(
              geometry, {(rv.y() - 2.0 * rp.x() * value) / z2, (-rv.x() - 2.0 * rp.y() * value) / z2, 0.0},
              {-rp.y() / z2, rp.x() / z2, 0.0});
        break;
      }
      case MeasurementChannel::DeclinationRate: {
        const double uxy = rp.x() * rp.x() + rp.y() * rp.y();
        const double s = std::sqrt(uxy);
        const double norm = rp.norm();
        if (s <= 1e-9 || norm <= 1e-9) return std::unexpected(invalid("Dec rate singularity"));
        const double r2sq = uxy + rp.z() * rp.z();
        // The rate is n / d with d = |ρ'|² s. For ρ' = (3, 0, 4) and velocity (0, 0, 1), n = 9 and
        // d = 25 · 3 = 75, giving 0.12.
        const double d = r2sq * s;
        const double p_dot = rp.x() * rv.x() + rp.y() * rv.y();
        const double n = uxy * rv.z() - rp.z() * p_dot;
        value = n / d;
        if (with_partials) {
          const double d2sq = d * d;
          // Quotient-rule helper: ∂d/∂x = x k and ∂d/∂y = y k, whereas ∂d/∂z is simply 2 z s,
          // which is why the third component below has a different shape.
          const double k = (2.0 * uxy + r2sq) / s;
          row = chain_position_velocity(geometry,
                                        {((2.0 * rp.x() * rv.z() - rp.z() * rv.x()) * d - n * rp.x() * k) / d2sq,
                                         ((2.0 * rp.y() * rv.z() - rp.z() * rv.y()) * d - n * rp.y() * k) / d2sq,
                                         (-p_dot * d - 2.0 * n * rp.z() * s) / d2sq},
                                        {-rp.x() * rp.z() / d, -rp.y() * rp.z() / d, s / r2sq});
        }
        break;
      }
      case MeasurementChannel::Tdoa:
        // Second sensor minus observer, so the value is positive when the target is farther from
        // the second sensor: 1200 km against 900 km gives about 1.0007 ms.
        value = (r2 - r) / c;
        if (with_partials) row = row_of((u2 - u) / c, zero);
        break;
      case MeasurementChannel::Fdoa: {
        if (!rdot2) return std::unexpected(invalid("FDOA requires velocity on satellite and second sensor"));
        // Reading the frequency unchecked relies on has_fdoa_channel() having admitted this
        // channel. The result is in the frequency's unit: 1e9 with a range-rate difference of 0.3
        // km/s gives about 1000.7.
        const double f = *payload->transmission_frequency;
        value = (f / c) * (*rdot2 - rdot);
        if (with_partials)
          row = row_of((f / c) * ((dv2 - *rdot2 * u2) / r2 - (rho_dot - rdot * u) / r), (f / c) * (u2 - u));
        break;
      }
    }
    out.values[i] = value;
    rows[i] = row;
  }
  // One row per channel in the order of out.channels, position in the first three columns and
  // velocity in the last three. Without with_partials the matrix stays empty, so callers must test
  // for it.
  if (with_partials) {
    out.partials.emplace(static_cast<Eigen::Index>(out.size), 6);
    out.partials->setZero();
    for (std::size_t i = 0; i < out.size; ++i) out.partials->row(static_cast<Eigen::Index>(i)) = rows[i];
  }
  return out;
}

}  // namespace nv
