/*
 * Re-expresses a sighting from a known origin in another reference frame, and computes how fast
 * its angles and range change. The constructor ties the elements to an origin state of the same
 * epoch; to_frame converts that origin, moves the line of sight with it and builds the new state
 * through the same check.
 */
#include "elements/topocentric_state.hpp"

#include <cmath>

#include "core/assertion.hpp"
#include "elements/detail/local_horizon.hpp"

namespace nv {

std::optional<CartesianVector> TopocentricElements::observed_direction() const {
  if (!right_ascension || !declination) return std::nullopt;
  return detail::direction(*right_ascension, *declination);
}

TopocentricState::TopocentricState(const TopocentricElements& elements, const CartesianState& origin_state,
                                   const ModifiedJulianDate& epoch, ReferenceFrame reference_frame)
    : elements_(elements), origin_state_(origin_state), epoch_(epoch), reference_frame_(reference_frame) {
  check_invariant(epoch_ == origin_state_.epoch, "topocentric epoch must match origin_state epoch");
}

std::expected<TopocentricState, Error> TopocentricState::to_frame(ReferenceFrame frame) const {
  if (frame == reference_frame_) return *this;
  auto origin = origin_state_.to_reference_frame(frame, PerformancePriority::Balanced);
  if (!origin) return std::unexpected(std::move(origin.error()));
  TopocentricElements elements = elements_;
  // Without both angles there is no line to turn, so the elements are carried over and only origin
  // and frame change.
  if (elements_.right_ascension && elements_.declination) {
    // The line of sight is re-expressed through a point on it, at the range when there is one.
    const double k = elements_.range.value_or(1.0);
    const CartesianState point{epoch_, origin_state_.position + k * *elements_.observed_direction(), std::nullopt,
                               std::nullopt, reference_frame_};
    auto moved = point.to_reference_frame(frame, PerformancePriority::Balanced);
    if (!moved) return std::unexpected(std::move(moved.error()));
    // Subtracting the converted origin leaves the direction and distance as seen from it.
    const CartesianVector d = moved->position - origin->position;
    const double rho_xy2 = d.x * d.x + d.y * d.y;
    elements.right_ascension = detail::wrap_two_pi(std::atan2(d.y, d.x));
    elements.declination = std::atan2(d.z, std::sqrt(rho_xy2));
    if (elements_.range) elements.range = std::sqrt(rho_xy2 + d.z * d.z);
  }
  return TopocentricState(elements, *origin, epoch_, frame);
}

// `u` is the rate of change of `d`. For d = (3, 4, 0) and u = (0, 5, 0) the range rate is 20 / 5 =
// 4, the right ascension rate 15 / 25 = 0.6 and the declination rate 0.
TopocentricAngleRates topocentric_angle_rates(const CartesianVector& d, const CartesianVector& u) {
  const double g = d.x * d.x + d.y * d.y;
  const double h = g + d.z * d.z;
  const double s = std::sqrt(g);
  TopocentricAngleRates rates;
  rates.range_rate = h > 0.0 ? d.dot(u) / std::sqrt(h) : 0.0;
  // Along the z axis g is zero and right ascension has no defined rate, so the field keeps its
  // initial value.
  if (g > 1e-9) rates.right_ascension_rate = (d.x * u.y - d.y * u.x) / g;
  if (h > 1e-9 && s > 1e-9) rates.declination_rate = (s * u.z - d.z * (d.x * u.x + d.y * u.y) / s) / h;
  return rates;
}

}  // namespace nv
