// Conversions between the quantities element sets are written in and those orbits are
// reasoned about: mean motion and semi-major axis, the Kozai and Brouwer mean motions of the
// classic general-perturbations theory, and the drag term B* and the ballistic coefficient.
#pragma once

#include <expected>
#include <string>

#include "core/error.hpp"

namespace nv {

// Ballistic coefficient [km²/kg] per unit of B* [1/Earth radii].
inline constexpr double B_STAR_TO_B_TERM = 12.741621;

// a = cbrt(μ / n²) from n in rad/s; fails with "Mean motion must be positive" for n ≤ 0 (a
// NaN passes and gives NaN).
std::expected<double, Error> semi_major_axis_from_mean_motion_km(double mean_motion_rad_s, double mu);
// The same from rev/day, converted as the element-set reader converts it.
std::expected<double, Error> semi_major_axis_from_mean_motion(double mean_motion_rev_day, double mu);
// Whether an element set can be made with a mean motion [rev/day]: what the lines' field holds
// (eleven columns, two digits before the point and eight after, as the writer rounds it). A field
// reads values beyond them that no orbit has: 1e300 gives a semi-major axis of 0 and a NaN mean
// motion, 1e-300 an infinite semi-major axis. The bounds refuse nothing that flies: 100 rev/day is
// a semi-major axis of 1,960 km, well inside the Earth, and 0.00000001 one of 9e9 km.
bool tle_mean_motion_fits_field(double mean_motion_rev_day);
// The range of those mean motions as the messages name it.
inline constexpr const char* TLE_MEAN_MOTION_RANGE = "0.00000001 to 99.99999999 rev/day";
// rev/day; fails with "Semi-major axis must be positive" for a ≤ 0.
std::expected<double, Error> mean_motion_from_semi_major_axis(double sma_km, double mu);

// The un-Kozai step of the classic initialisation (WGS-72): Kozai mean motion [rev/day] to
// Brouwer's, at eccentricity e and inclination [rad]. No error case: e ≥ 1 gives NaN.
double kozai_to_brouwer(double eccentricity, double inclination, double mean_motion_kozai);
// The same step in rad/s: Brouwer's mean motion of a Kozai mean motion n [rad/s].
double unkozai_mean_motion_rad_s(double eccentricity, double inclination, double mean_motion_kozai_rad_s);
// Its inverse by seven central-difference Newton steps from the Brouwer value itself.
double brouwer_to_kozai(double eccentricity, double inclination, double mean_motion_brouwer);

inline double b_star_to_drag_coefficient(double b_star) { return b_star * B_STAR_TO_B_TERM; }
inline double drag_coefficient_to_b_star(double drag_coefficient) { return drag_coefficient / B_STAR_TO_B_TERM; }

}  // namespace nv
