// The boundary conditions an ascent must meet to inject onto a suspected orbit: its plane and
// the radius, speed and flight-path angle at the point the elements themselves describe (the
// true anomaly of their mean anomaly), so that a matching ascent arrives where the object is at
// the elements' epoch. One Kepler solve; bit-identical for equal inputs.
#pragma once

#include "elements/keplerian.hpp"

namespace nv {

struct InjectionTarget {
  double inclination = 0.0;        // rad
  double raan = 0.0;               // rad
  double injection_radius = 0.0;   // km
  double injection_speed = 0.0;    // km/s
  double flight_path_angle = 0.0;  // rad above the local horizontal

  // Nothing is validated: elements outside a > 0, 0 ≤ e < 1 give what the formulas give (NaN
  // anomaly and angle for e > 1).
  static InjectionTarget from_suspected(const KeplerianElements& elements, double mu);
};

}  // namespace nv
