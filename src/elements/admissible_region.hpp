// The admissible region of an angles-only tracklet: the part of the topocentric (range,
// range-rate) plane consistent with a closed Earth orbit, narrowed by `ARBounds`, and a sampled
// region of weighted particles at the tracklet fit's epoch. Neither record validates its values;
// producers keep the meant-to conditions noted on the fields.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "time/modified_julian_date.hpp"

namespace nv {

struct ARBounds {
  // Above the WGS-84 equatorial radius [km]; meant to be >= 0.
  double perigee_altitude_min = 150.0;
  // Above the WGS-84 equatorial radius [km]; meant to be >= perigee_altitude_min. An altitude,
  // so with the default it admits apogee radii up to about 56 378 km.
  double apogee_altitude_max = 50000.0;
  // Meant to lie in [0, 1).
  double eccentricity_max = 0.99;
  // k-sigma agreement of predicted and measured line-of-sight angular acceleration (> 0);
  // absent disables the gate.
  std::optional<double> curvature_k_sigma = 5.0;

  // Low Earth orbit through geosynchronous, without near-impactors or hyperbolic paths.
  static ARBounds defaults() { return ARBounds{}; }

  friend bool operator==(const ARBounds&, const ARBounds&) = default;
};

// (range [km], range rate [km/s], weight); weights are non-negative and need not sum to 1.
using AdmissibleRegionParticle = std::array<double, 3>;

struct AdmissibleRegion {
  ModifiedJulianDate fit_epoch;
  ARBounds bounds;
  std::vector<AdmissibleRegionParticle> particles;
};

}  // namespace nv
