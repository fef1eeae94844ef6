// What an observer sees of a target in its local horizon: azimuth (clockwise from North),
// elevation, and optional range, range rate and angle rates.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/geodetic.hpp"
#include "elements/topocentric_state.hpp"

namespace nv {

struct HorizonElements {
  std::optional<double> range;           // km
  std::optional<double> range_rate;      // km/s
  std::optional<double> azimuth_rate;    // rad/s
  std::optional<double> elevation_rate;  // rad/s
  double azimuth = 0.0;                  // rad, nominally [0, 2π)
  double elevation = 0.0;                // rad, nominally [−π/2, π/2]
};

// Invariants: the epoch equals the observer state's epoch exactly (refused as a programming
// error otherwise), and the observer state is held in ITRF; the producers that take an observer
// in another frame re-express it before building the record.
class HorizonState {
 public:
  HorizonState(const HorizonElements& elements, const CartesianState& origin_state, const ModifiedJulianDate& epoch);

  // A record from an observer in any frame: the observer is converted to ITRF (Balanced).
  static std::expected<HorizonState, Error> with_observer(const HorizonElements& elements,
                                                          const CartesianState& origin_state,
                                                          const ModifiedJulianDate& epoch);
  // Azimuth, elevation, range and (when both states carry a velocity) their rates of a target
  // seen from an observer, both at one epoch in any frames that convert to ITRF.
  static std::expected<HorizonState, Error> from_cartesian(const CartesianState& observer,
                                                           const CartesianState& target);
  // Azimuth, elevation and range of a target from an observer, both in TEME at `epoch`; no rates.
  static std::expected<HorizonState, Error> from_origin_and_target(const CartesianState& target,
                                                                   const CartesianState& observer,
                                                                   const ModifiedJulianDate& epoch);
  // A topocentric observation in the observer's horizon. The angle rates are re-expressed in
  // the Earth-fixed frame, so an observation in an inertial frame of a target that keeps
  // station over the Earth shows (near) zero azimuth and elevation rates.
  static std::expected<HorizonState, Error> from_topocentric_state(const TopocentricState& state);

  const HorizonElements& elements() const { return elements_; }
  const CartesianState& origin_state() const { return origin_state_; }
  const ModifiedJulianDate& epoch() const { return epoch_; }

 private:
  HorizonElements elements_;
  CartesianState origin_state_;
  ModifiedJulianDate epoch_;
};

struct HorizonAngleRates {
  std::optional<double> azimuth_rate;    // rad/s; absent when E² + N² ≤ 1e-9 km²
  double range_rate = 0.0;               // km/s; 0 for a zero relative position
  std::optional<double> elevation_rate;  // rad/s; absent when ρ² or √(E² + N²) is ≤ 1e-9
};

// Rates of azimuth, range and elevation of a relative position (east, north, up) [km] moving
// with the relative velocity `enu_rate` [km/s] in the same axes.
HorizonAngleRates horizon_angle_rates(const CartesianVector& enu, const CartesianVector& enu_rate);

// The target state (TEME) seen from a ground site at `epoch`.
std::expected<HorizonState, Error> horizon_state_from_target_state(const GeodeticPosition& site,
                                                                   const CartesianState& target,
                                                                   const ModifiedJulianDate& epoch);

// The bisection behind the elevation-crossing searches: times the crossing of `threshold`
// elevation [rad] inside the bracket lo < hi by up to 20 halvings; `setting` says the target
// goes down through the threshold. `horizon_at` gives the horizon state at an epoch (a
// propagated or cached satellite seen from a site, in src/events); its first error ends the
// search. The caller's bracket ends lie on the two sides of the threshold.
inline constexpr int HORIZON_BISECTION_ROUNDS = 20;
using HorizonEvaluator = std::function<std::expected<HorizonState, Error>(const ModifiedJulianDate&)>;
std::expected<ModifiedJulianDate, Error> bisect_elevation_crossing(ModifiedJulianDate lo, ModifiedJulianDate hi,
                                                                   bool setting, double threshold,
                                                                   const HorizonEvaluator& horizon_at);

// The same halvings on the side of the threshold alone (`above_at`: true when the elevation is at
// or above it), for callers that can decide it without a whole horizon state.
using ThresholdSideEvaluator = std::function<std::expected<bool, Error>(const ModifiedJulianDate&)>;
std::expected<ModifiedJulianDate, Error> bisect_threshold_crossing(ModifiedJulianDate lo, ModifiedJulianDate hi,
                                                                   bool setting,
                                                                   const ThresholdSideEvaluator& above_at);

}  // namespace nv
