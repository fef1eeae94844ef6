// What an observer sees of a target in a reference frame: right ascension, declination, range
// and their rates (each optional), with the observer's state in that frame.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"

namespace nv {

class HorizonState;

struct TopocentricElements {
  std::optional<double> range;                 // km
  std::optional<double> range_rate;            // km/s
  std::optional<double> right_ascension;       // rad, from +x towards +y
  std::optional<double> declination;           // rad, above the x–y plane
  std::optional<double> right_ascension_rate;  // rad/s
  std::optional<double> declination_rate;      // rad/s

  // (cos δ cos α, cos δ sin α, sin δ) when both angles are present.
  std::optional<CartesianVector> observed_direction() const;
};

// Invariant: the epoch equals the observer state's epoch exactly (days, nanoseconds and time
// system as stored); every producer builds the observer state at the observation's epoch, and
// the constructor refuses anything else as a programming error. The observer state is held in
// `reference_frame`.
class TopocentricState {
 public:
  TopocentricState(const TopocentricElements& elements, const CartesianState& origin_state,
                   const ModifiedJulianDate& epoch, ReferenceFrame reference_frame);

  const TopocentricElements& elements() const { return elements_; }
  const CartesianState& origin_state() const { return origin_state_; }
  const ModifiedJulianDate& epoch() const { return epoch_; }
  ReferenceFrame reference_frame() const { return reference_frame_; }

  // The observation re-expressed in `frame`: the observer converted (Balanced priority), the
  // line of sight converted through a point at the range (1 km without one), the right
  // ascension in [0, 2π). The range rate and the angle rates are copied as they are. The same
  // frame gives an exact copy.
  std::expected<TopocentricState, Error> to_frame(ReferenceFrame frame) const;
  // A horizon observation as right ascension and declination in `frame`; the range is always
  // present (1 km when the horizon state has none).
  static std::expected<TopocentricState, Error> from_horizon_state(const HorizonState& state, ReferenceFrame frame);

 private:
  TopocentricElements elements_;
  CartesianState origin_state_;
  ModifiedJulianDate epoch_;
  ReferenceFrame reference_frame_;
};

struct TopocentricAngleRates {
  std::optional<double> right_ascension_rate;  // rad/s; absent when ρ_xy² ≤ 1e-9 km²
  double range_rate = 0.0;                     // km/s; 0 for a zero relative position
  std::optional<double> declination_rate;      // rad/s; absent when ρ² or ρ_xy is ≤ 1e-9
};

// Rates of right ascension, range and declination of the relative position d [km] moving with
// the relative velocity u [km/s].
TopocentricAngleRates topocentric_angle_rates(const CartesianVector& d, const CartesianVector& u);

// Angles from a boresight to the centres of the Earth, the Sun and the Moon (rad).
struct BoreToBodyAngles {
  double earth_angle = 0.0;
  double sun_angle = 0.0;
  double moon_angle = 0.0;
};

}  // namespace nv
