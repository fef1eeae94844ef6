/*
 * Reads azimuth, elevation, range and their rates off east, north, up coordinates at the observer,
 * and times threshold crossings by bisection. A Cartesian pair is differenced in ITRF here, while
 * a TEME pair is first made into a topocentric observation and handed to from_topocentric_state.
 * Both routes end in the constructor, which demands matching epochs but converts nothing, so the
 * observer must reach it already in ITRF. The elevation search reduces its evaluator to a yes/no
 * test and leaves the halving to bisect_threshold_crossing.
 */
#include "elements/horizon_state.hpp"

#include <algorithm>
#include <cmath>

#include "core/assertion.hpp"
#include "elements/detail/local_horizon.hpp"

namespace nv {

HorizonState::HorizonState(const HorizonElements& elements, const CartesianState& origin_state,
                           const ModifiedJulianDate& epoch)
    : elements_(elements), origin_state_(origin_state), epoch_(epoch) {
  check_invariant(epoch_ == origin_state_.epoch, "horizon epoch must match origin_state epoch");
}

std::expected<HorizonState, Error> HorizonState::with_observer(const HorizonElements& elements,
                                                               const CartesianState& origin_state,
                                                               const ModifiedJulianDate& epoch) {
  // Only the state is converted. The epoch goes on as given, so one that differs from the state's
  // own trips the constructor's invariant instead of coming back as an error.
  auto itrf = origin_state.to_reference_frame(ReferenceFrame::ITRF, PerformancePriority::Balanced);
  if (!itrf) return std::unexpected(std::move(itrf.error()));
  return HorizonState(elements, *itrf, epoch);
}

// Differentiates azimuth = atan2(E, N), the range, and elevation = atan2(U, h) with h the
// horizontal distance. A target 10 km due north moving east at 1 km/s has g = 100, so its azimuth
// rate is (10·1 − 0·0) / 100 = 0.1 rad/s and its other two rates are 0.
HorizonAngleRates horizon_angle_rates(const CartesianVector& enu, const CartesianVector& rate) {
  const double g = enu.x * enu.x + enu.y * enu.y;
  const double rho2 = g + enu.z * enu.z;
  const double h = std::sqrt(g);
  const double horizontal = enu.x * rate.x + enu.y * rate.y;
  HorizonAngleRates out;
  // Close to the vertical the azimuth loses its meaning and the quotient would blow up, so the
  // rate stays unset.
  if (g > 1e-9) out.azimuth_rate = (enu.y * rate.x - enu.x * rate.y) / g;
  out.range_rate = rho2 > 0.0 ? (horizontal + enu.z * rate.z) / std::sqrt(rho2) : 0.0;
  // horizontal / h is the rate of h itself. For (0, 3, 4) km rising at 1 km/s this gives (3·1 −
  // 4·0) / 25 = 0.12 rad/s.
  if (rho2 > 1e-9 && h > 1e-9) out.elevation_rate = (h * rate.z - enu.z * horizontal / h) / rho2;
  return out;
}

std::expected<HorizonState, Error> HorizonState::from_cartesian(const CartesianState& observer,
                                                                const CartesianState& target) {
  if (observer.epoch != target.epoch)
    return std::unexpected(Error::invalid_argument("observer and target must share the same epoch"));
  auto observer_itrf = observer.to_reference_frame(ReferenceFrame::ITRF, PerformancePriority::Balanced);
  if (!observer_itrf) return std::unexpected(std::move(observer_itrf.error()));
  auto target_itrf = target.to_reference_frame(ReferenceFrame::ITRF, PerformancePriority::Balanced);
  if (!target_itrf) return std::unexpected(std::move(target_itrf.error()));

  const auto horizon = detail::LocalHorizon::at(observer_itrf->position);
  const CartesianVector enu = horizon.enu(target_itrf->position - observer_itrf->position);
  const double rho2 = enu.z * enu.z + (enu.x * enu.x + enu.y * enu.y);
  // Refused before rho is used as a divisor; a zero separation has no direction.
  if (rho2 == 0.0) return std::unexpected(Error::invalid_argument("observer and target positions coincide"));
  const double rho = std::sqrt(rho2);

  HorizonElements elements;
  elements.azimuth = detail::wrap_two_pi(std::atan2(enu.x, enu.y));
  // Rounding can push the ratio just past ±1 for a target straight overhead or below, where asin
  // would return NaN.
  elements.elevation = std::asin(std::min(std::max(enu.z / rho, -1.0), 1.0));
  elements.range = rho;
  if (observer_itrf->velocity && target_itrf->velocity) {
    // Both velocities are already Earth-fixed, so their difference holds no Earth rotation and
    // only needs turning into the local axes.
    const auto rates = horizon_angle_rates(enu, horizon.enu(*target_itrf->velocity - *observer_itrf->velocity));
    elements.range_rate = rates.range_rate;
    elements.azimuth_rate = rates.azimuth_rate;
    elements.elevation_rate = rates.elevation_rate;
  }
  return HorizonState(elements, *observer_itrf, observer_itrf->epoch);
}

std::expected<HorizonState, Error> HorizonState::from_origin_and_target(const CartesianState& target,
                                                                        const CartesianState& observer,
                                                                        const ModifiedJulianDate& epoch) {
  // A plain difference with no conversion, which holds only because both positions are given in
  // the same frame at the same epoch.
  const CartesianVector d = target.position - observer.position;
  const double rho_xy2 = d.x * d.x + d.y * d.y;
  check_invariant(epoch == observer.epoch, "topocentric epoch must match origin_state epoch");
  auto teme = observer.to_reference_frame(ReferenceFrame::TEME, PerformancePriority::Balanced);
  if (!teme) return std::unexpected(std::move(teme.error()));
  TopocentricElements elements;
  elements.range = std::sqrt(rho_xy2 + d.z * d.z);
  // Left unwrapped, possibly negative, because the angle only serves to rebuild a direction in
  // from_topocentric_state.
  elements.right_ascension = std::atan2(d.y, d.x);
  elements.declination = std::atan2(d.z, std::sqrt(rho_xy2));
  return from_topocentric_state(TopocentricState(elements, *teme, epoch, ReferenceFrame::TEME));
}

std::expected<HorizonState, Error> horizon_state_from_target_state(const GeodeticPosition& site,
                                                                   const CartesianState& target,
                                                                   const ModifiedJulianDate& epoch) {
  // TEME is requested so that the site can be subtracted directly from the TEME target.
  auto observer = site.state_at_epoch(epoch, ReferenceFrame::TEME);
  if (!observer) return std::unexpected(std::move(observer.error()));
  return HorizonState::from_origin_and_target(target, *observer, epoch);
}

std::expected<ModifiedJulianDate, Error> bisect_elevation_crossing(ModifiedJulianDate lo, ModifiedJulianDate hi,
                                                                   bool setting, double threshold,
                                                                   const HorizonEvaluator& horizon_at) {
  return bisect_threshold_crossing(lo, hi, setting, [&](const ModifiedJulianDate& epoch) -> std::expected<bool, Error> {
    auto horizon = horizon_at(epoch);
    if (!horizon) return std::unexpected(std::move(horizon.error()));
    // An elevation exactly at the threshold counts as above it.
    return threshold <= horizon->elements().elevation;
  });
}

std::expected<ModifiedJulianDate, Error> bisect_threshold_crossing(ModifiedJulianDate lo, ModifiedJulianDate hi,
                                                                   bool setting,
                                                                   const ThresholdSideEvaluator& above_at) {
  // The midpoint is taken in lo's time system; a bracket given in two systems is put in one first.
  if (hi.time_system() != lo.time_system()) {
    auto same = hi.to_system(lo.time_system());
    if (!same) return std::unexpected(Error::from(same.error()));
    hi = *same;
  }
  for (int halving = 0; halving < HORIZON_BISECTION_ROUNDS; ++halving) {
    const ModifiedJulianDate mid = lo.midpoint(hi);
    // Once the midpoint rounds onto an end, the bracket can shrink no further.
    if (mid <= lo || mid >= hi) break;
    // When rising, a midpoint above the threshold lies after the crossing and becomes hi; when
    // setting, it lies before the crossing and becomes lo. Swapping the two would drive the search
    // to a bracket end.
    const auto above = above_at(mid);
    if (!above) return std::unexpected(std::move(above.error()));
    (*above != setting ? hi : lo) = mid;
  }
  // The middle of the last bracket halves the error once more: 60 s after 20 halvings is about 57
  // µs wide, so the result is within about 29 µs.
  return lo.midpoint(hi);
}

}  // namespace nv
