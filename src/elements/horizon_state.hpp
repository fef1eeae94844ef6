// What an observer sees of a target in its local horizon: azimuth (clockwise from North),
// elevation, and optional range, range rate and angle rates.
#pragma once

#include <optional>

#include "elements/cartesian_state.hpp"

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

  const HorizonElements& elements() const { return elements_; }
  const CartesianState& origin_state() const { return origin_state_; }
  const ModifiedJulianDate& epoch() const { return epoch_; }

 private:
  HorizonElements elements_;
  CartesianState origin_state_;
  ModifiedJulianDate epoch_;
};

}  // namespace nv
