/*
 * Gives element records their Cartesian state and their orbital rates. The conic conversion works
 * in inertial axes, so the requested frame decides whether its result is merely labelled with that
 * frame or passes through TEME first. The rate methods check the semi-major axis and then defer to
 * shared formulas.
 */
#include "elements/keplerian_state.hpp"

#include "elements/elements_frame.hpp"

#include <limits>

namespace nv {

std::expected<CartesianState, Error> keplerian_to_cartesian(const KeplerianElements& elements,
                                                            const ModifiedJulianDate& epoch, ReferenceFrame frame,
                                                            double mu) {
  // Asked first, so a refused frame is reported ahead of any problem with the elements.
  if (auto refusal = elements_frame_refusal(frame)) return std::unexpected(std::move(*refusal));
  auto pv = elements.to_position_velocity(mu);
  if (!pv) return std::unexpected(std::move(pv.error()));
  // No rotation happens here: the elements are taken as already referred to this frame's axes.
  if (!elements_via_teme(frame)) return CartesianState{epoch, pv->position, pv->velocity, std::nullopt, frame};
  // Elements describe inertial motion: in an Earth-fixed frame they are TEME's, and the state
  // is their TEME state turned into that frame (its velocity then sees the Earth turning).
  const CartesianState teme{epoch, pv->position, pv->velocity, std::nullopt, ReferenceFrame::TEME};
  auto fixed = teme.to_reference_frame(frame, PerformancePriority::Precision);
  if (!fixed)
    return std::unexpected(fixed.error().prefixed("converting the elements' TEME state to " +
                                                  std::string(reference_frame_name(frame)) + ": "));
  return fixed;
}

double KeplerianState::period() const {
  // This return type has no room for an error, so a non-positive axis yields NaN, which callers
  // must test for with isnan because it compares unequal to everything.
  if (elements.semi_major_axis <= 0.0) return std::numeric_limits<double>::quiet_NaN();
  return orbital_period(elements.semi_major_axis, mu);
}

double KeplerianState::mean_motion_rev_per_day() const {
  if (elements.semi_major_axis <= 0.0) return std::numeric_limits<double>::quiet_NaN();
  // The nv:: qualifier is required, since the member of the same name hides the free function.
  return nv::mean_motion_rev_per_day(elements.semi_major_axis, mu);
}

std::expected<CartesianState, Error> KeplerianState::to_cartesian() const {
  return keplerian_to_cartesian(elements, epoch, ReferenceFrame::TEME, mu);
}

std::expected<double, Error> EquinoctialState::mean_motion_rev_per_day() const {
  // Unlike the Keplerian counterpart, a non-positive axis comes back as an error, not as NaN.
  if (elements.semi_major_axis <= 0.0)
    return std::unexpected(Error::invalid_argument("Semi-major axis must be positive"));
  return nv::mean_motion_rev_per_day(elements.semi_major_axis, mu);
}

}  // namespace nv
