// What an observer sees of a target in a reference frame: right ascension, declination, range
// and their rates (each optional), with the observer's state in that frame.
#pragma once

#include <optional>

#include "elements/cartesian_state.hpp"

namespace nv {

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

 private:
  TopocentricElements elements_;
  CartesianState origin_state_;
  ModifiedJulianDate epoch_;
  ReferenceFrame reference_frame_;
};

// Angles from a boresight to the centres of the Earth, the Sun and the Moon (rad).
struct BoreToBodyAngles {
  double earth_angle = 0.0;
  double sun_angle = 0.0;
  double moon_angle = 0.0;
};

}  // namespace nv
