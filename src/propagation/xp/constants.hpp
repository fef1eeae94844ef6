// Units and constants of the extended semi-analytic theory. It works in Earth radii, minutes
// and days since 1950 January 0.0 UTC, and carries its own geopotential constants so that it
// depends on none of the general force models.
#pragma once

#include <cmath>

#include "core/constants.hpp"

namespace nv::xp {

inline constexpr double EARTH_RADIUS_KM = 6378.1363;
// sqrt(GM) in Earth radii^1.5 per minute, and its square.
inline constexpr double KE = 0.07436685995417885;
inline constexpr double KE2 = 0.00553042985944445;
// km/s per (Earth radius per canonical time unit of 1/ke minutes).
inline constexpr double VELOCITY_UNIT_KM_S = 7.905366149846075;
inline constexpr double J2 = 1.08262668355315e-3;
inline constexpr double J3 = -2.53265648533224e-6;
inline constexpr double J4 = -1.619621591367e-6;
inline constexpr double J5 = -2.27296082868698e-7;
inline constexpr double J2_SQUARED = 1.1720805359412924e-6;
// Earth rotation rate, radians per minute.
inline constexpr double EARTH_ROTATION_RAD_MIN = 0.0043752690880113;
using constants::PI;
using constants::TWO_PI;
// Modified Julian date of 1950 January 0.0.
inline constexpr double DS50_MJD_OFFSET = 33281.0;

// Remainder by 2π, shifted into [0, 2π).
inline double wrap_two_pi(double x) {
  double r = std::fmod(x, TWO_PI);
  return r < 0 ? r + TWO_PI : r;
}

}  // namespace nv::xp
