#include "elements/keplerian_state.hpp"

#include <limits>

namespace nv {

std::expected<CartesianState, Error> keplerian_to_cartesian(const KeplerianElements& elements,
                                                            const ModifiedJulianDate& epoch, ReferenceFrame frame,
                                                            double mu) {
  auto pv = elements.to_position_velocity(mu);
  if (!pv) return std::unexpected(std::move(pv.error()));
  return CartesianState{epoch, pv->position, pv->velocity, std::nullopt, frame};
}

double KeplerianState::period() const {
  if (elements.semi_major_axis <= 0.0) return std::numeric_limits<double>::quiet_NaN();
  return orbital_period(elements.semi_major_axis, mu);
}

double KeplerianState::mean_motion_rev_per_day() const {
  if (elements.semi_major_axis <= 0.0) return std::numeric_limits<double>::quiet_NaN();
  return nv::mean_motion_rev_per_day(elements.semi_major_axis, mu);
}

std::expected<CartesianState, Error> KeplerianState::to_cartesian() const {
  return keplerian_to_cartesian(elements, epoch, ReferenceFrame::TEME, mu);
}

std::expected<double, Error> EquinoctialState::mean_motion_rev_per_day() const {
  if (elements.semi_major_axis <= 0.0)
    return std::unexpected(Error::invalid_argument("Semi-major axis must be positive"));
  return nv::mean_motion_rev_per_day(elements.semi_major_axis, mu);
}

}  // namespace nv
