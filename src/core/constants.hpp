// The mathematical and Earth constants more than one area uses, in one place. They live in
// `nv::constants`, so that a file's own short name (a local `PI`) never collides with them; a
// header that already offered one of them under `nv::` brings that one in with `using`.
// Distinct published values stay distinct: the WGS-72 μ of the SGP4 family is not EGM96's, and
// an area with its own rounded factor (NRLMSISE-00's degree, the Earth-orientation arcsecond)
// keeps it beside its code.
#pragma once

#include <numbers>

namespace nv::constants {

inline constexpr double PI = std::numbers::pi;                        // 3.141592653589793
inline constexpr double TWO_PI = 2.0 * std::numbers::pi;              // 6.283185307179586
inline constexpr double HALF_PI = std::numbers::pi / 2.0;             // 1.5707963267948966
inline constexpr double INV_TWO_PI = 1.0 / (2.0 * std::numbers::pi);  // 0.15915494309189535
inline constexpr double DEG_TO_RAD = std::numbers::pi / 180.0;        // 0.017453292519943295
inline constexpr double RAD_TO_DEG = 180.0 / std::numbers::pi;        // 57.29577951308232
// Minutes per day over 2π: a mean motion in revolutions per day over this is radians per minute.
inline constexpr double REV_PER_DAY_PER_RAD_PER_MIN = 1440.0 / (2.0 * std::numbers::pi);  // 229.1831180523293
// One arcsecond as the frame, tracking and extended-theory code has always used it: one unit in
// the last place below π/648000, which the Earth-orientation reader keeps as its own factor.
// RADIANS_TO_ARCSECONDS is 648000/π rounded.
inline constexpr double ARCSECONDS_TO_RADIANS = 4.848136811095359e-6;
inline constexpr double RADIANS_TO_ARCSECONDS = 648000.0 / std::numbers::pi;  // 206264.80624709636

// The Earth's gravitational parameter [km³/s²] of each model in use.
inline constexpr double EGM96_MU = 398600.4415;  // EGM96 (also EGM2008's): numerical propagation
inline constexpr double WGS72_MU = 398600.8;     // WGS-72: SGP4, PPT3 and their element sets
inline constexpr double WGS84_MU = 398600.4418;  // WGS-84

}  // namespace nv::constants
