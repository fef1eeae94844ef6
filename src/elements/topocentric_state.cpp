#include "elements/topocentric_state.hpp"

#include <cmath>

#include "core/assertion.hpp"

namespace nv {

std::optional<CartesianVector> TopocentricElements::observed_direction() const {
  if (!right_ascension || !declination) return std::nullopt;
  const double a = *right_ascension, d = *declination;
  return CartesianVector{std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
}

TopocentricState::TopocentricState(const TopocentricElements& elements, const CartesianState& origin_state,
                                   const ModifiedJulianDate& epoch, ReferenceFrame reference_frame)
    : elements_(elements), origin_state_(origin_state), epoch_(epoch), reference_frame_(reference_frame) {
  check_invariant(epoch_ == origin_state_.epoch, "topocentric epoch must match origin_state epoch");
}

}  // namespace nv
