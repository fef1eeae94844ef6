// Units and constants of the extended semi-analytic theory. It works in Earth radii, minutes
// and days since 1950 January 0.0 UTC, and carries its own geopotential constants so that it
// depends on none of the general force models.
#pragma once

#include <cmath>

namespace nv::xp {

inline constexpr double earth_radius_km = 6378.1363;
// sqrt(GM) in Earth radii^1.5 per minute, and its square.
inline constexpr double ke = 0.07436685995417885;
inline constexpr double ke2 = 0.00553042985944445;
// km/s per (Earth radius per canonical time unit of 1/ke minutes).
inline constexpr double velocity_unit_km_s = 7.905366149846075;
inline constexpr double j2 = 1.08262668355315e-3;
inline constexpr double j3 = -2.53265648533224e-6;
inline constexpr double j4 = -1.619621591367e-6;
inline constexpr double j5 = -2.27296082868698e-7;
inline constexpr double j2_squared = 1.1720805359412924e-6;
// Earth rotation rate, radians per minute.
inline constexpr double earth_rotation_rad_min = 0.0043752690880113;
inline constexpr double two_pi = 6.283185307179586;
inline constexpr double pi = 3.141592653589793;
// Modified Julian date of 1950 January 0.0.
inline constexpr double ds50_mjd_offset = 33281.0;

// Remainder by 2π, shifted into [0, 2π).
inline double wrap_two_pi(double x) {
  double r = std::fmod(x, two_pi);
  return r < 0 ? r + two_pi : r;
}

}  // namespace nv::xp
