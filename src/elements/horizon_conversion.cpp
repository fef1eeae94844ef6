// Conversions between a horizon observation (azimuth and elevation in the observer's local
// horizon) and a topocentric one (right ascension and declination in a reference frame).
#include <algorithm>
#include <cmath>

#include "elements/detail/local_horizon.hpp"
#include "elements/horizon_state.hpp"

namespace nv {
namespace {

// d/dt of ρ·(cos δ cos α, cos δ sin α, sin δ).
CartesianVector line_of_sight_rate(double rho, double rho_dot, double alpha, double alpha_dot, double delta,
                                   double delta_dot) {
  const double sa = std::sin(alpha), ca = std::cos(alpha), sd = std::sin(delta), cd = std::cos(delta);
  return rho_dot * detail::direction(alpha, delta) + rho * CartesianVector{-delta_dot * sd * ca - alpha_dot * cd * sa,
                                                                           -delta_dot * sd * sa + alpha_dot * cd * ca,
                                                                           delta_dot * cd};
}

// The ITRF velocity of the target relative to the observer, given the relative position d and
// velocity d_dot in the observation's own frame. Converting the two ends of the line of sight
// carries the rotation of a non-Earth-fixed frame (ω × d) into the result, so inertial rates
// become Earth-fixed ones; an observer without velocity is taken at rest in that frame, which
// the difference does not depend on.
std::expected<CartesianVector, Error> itrf_relative_velocity(const TopocentricState& state, const CartesianVector& d,
                                                             const CartesianVector& d_dot) {
  if (state.reference_frame() == ReferenceFrame::ITRF) return d_dot;
  const CartesianState& origin = state.origin_state();
  const CartesianVector v = origin.velocity.value_or(CartesianVector{});
  const CartesianState observer{origin.epoch, origin.position, v, std::nullopt, origin.reference_frame};
  const CartesianState target{origin.epoch, origin.position + d, v + d_dot, std::nullopt, origin.reference_frame};
  auto observer_itrf = observer.to_reference_frame(ReferenceFrame::ITRF, PerformancePriority::Balanced);
  if (!observer_itrf) return std::unexpected(std::move(observer_itrf.error()));
  auto target_itrf = target.to_reference_frame(ReferenceFrame::ITRF, PerformancePriority::Balanced);
  if (!target_itrf) return std::unexpected(std::move(target_itrf.error()));
  return *target_itrf->velocity - *observer_itrf->velocity;
}

}  // namespace

std::expected<HorizonState, Error> HorizonState::from_topocentric_state(const TopocentricState& state) {
  auto itrf = state.to_frame(ReferenceFrame::ITRF);
  if (!itrf) return std::unexpected(std::move(itrf.error()));
  const TopocentricElements& seen = itrf->elements();
  if (!seen.right_ascension || !seen.declination) {
    return std::unexpected(Error::invalid_argument("right_ascension and declination are required"));
  }
  const double working_range = seen.range.value_or(1.0);
  const auto horizon = detail::LocalHorizon::at(itrf->origin_state().position);
  const CartesianVector enu = horizon.enu(working_range * *seen.observed_direction());

  HorizonElements elements;
  elements.azimuth = detail::wrap_two_pi(std::atan2(enu.x, enu.y));
  elements.elevation = std::asin(std::min(std::max(enu.z / working_range, -1.0), 1.0));
  elements.range = seen.range;
  elements.range_rate = seen.range_rate;

  // The rates belong to the frame the observation was made in; they are turned into the
  // Earth-fixed relative velocity there before the horizon rates are formed.
  const TopocentricElements& given = state.elements();
  if (given.right_ascension && given.declination && std::fabs(std::cos(*given.declination)) > 1e-9 &&
      given.right_ascension_rate && given.declination_rate && given.range_rate) {
    const CartesianVector d = working_range * *given.observed_direction();
    const CartesianVector d_dot =
        line_of_sight_rate(working_range, *given.range_rate, *given.right_ascension, *given.right_ascension_rate,
                           *given.declination, *given.declination_rate);
    auto velocity = itrf_relative_velocity(state, d, d_dot);
    if (!velocity) return std::unexpected(std::move(velocity.error()));
    const auto rates = horizon_angle_rates(enu, horizon.enu(*velocity));
    elements.range_rate = rates.range_rate;
    elements.azimuth_rate = rates.azimuth_rate;
    elements.elevation_rate = rates.elevation_rate;
  }
  return with_observer(elements, itrf->origin_state(), itrf->epoch());
}

std::expected<TopocentricState, Error> TopocentricState::from_horizon_state(const HorizonState& state,
                                                                            ReferenceFrame frame) {
  const CartesianState& observer = state.origin_state();
  const auto horizon = detail::LocalHorizon::at(observer.position);
  const HorizonElements& seen = state.elements();
  const double working_range = seen.range.value_or(1.0);
  const double az = seen.azimuth, el = seen.elevation;
  const double sa = std::sin(az), ca = std::cos(az), se = std::sin(el), ce = std::cos(el);
  const CartesianVector enu{working_range * ce * sa, working_range * ce * ca, working_range * se};

  CartesianState target{state.epoch(), observer.position + horizon.itrf(enu), std::nullopt, std::nullopt,
                        ReferenceFrame::ITRF};
  const bool with_rates = std::fabs(ce) > 1e-9 && seen.azimuth_rate && seen.elevation_rate && seen.range_rate &&
                          observer.velocity.has_value();
  if (with_rates) {
    const double rho_dot = *seen.range_rate, az_dot = *seen.azimuth_rate, el_dot = *seen.elevation_rate;
    const CartesianVector enu_dot{rho_dot * ce * sa + working_range * (-el_dot * se * sa + az_dot * ce * ca),
                                  rho_dot * ce * ca + working_range * (-el_dot * se * ca - az_dot * ce * sa),
                                  rho_dot * se + working_range * el_dot * ce};
    target.velocity = *observer.velocity + horizon.itrf(enu_dot);
  }
  auto observer_out = observer.to_reference_frame(frame, PerformancePriority::Balanced);
  if (!observer_out) return std::unexpected(std::move(observer_out.error()));
  auto target_out = target.to_reference_frame(frame, PerformancePriority::Balanced);
  if (!target_out) return std::unexpected(std::move(target_out.error()));

  const CartesianVector r = target_out->position - observer_out->position;
  const double rho_xy2 = r.x * r.x + r.y * r.y;
  TopocentricElements elements;
  elements.right_ascension = detail::wrap_two_pi(std::atan2(r.y, r.x));
  elements.declination = std::atan2(r.z, std::sqrt(rho_xy2));
  elements.range = std::sqrt(rho_xy2 + r.z * r.z);
  elements.range_rate = seen.range_rate;
  if (with_rates && observer_out->velocity && target_out->velocity) {
    const auto rates = topocentric_angle_rates(r, *target_out->velocity - *observer_out->velocity);
    elements.range_rate = rates.range_rate;
    elements.right_ascension_rate = rates.right_ascension_rate;
    elements.declination_rate = rates.declination_rate;
  }
  return TopocentricState(elements, *observer_out, state.epoch(), frame);
}

}  // namespace nv
