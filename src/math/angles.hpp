// Angle wrapping and guarded elementary functions. None of them fails: out-of-domain inputs are
// clamped or replaced as described, and NaN passes through.
#pragma once

#include "core/constants.hpp"

namespace nv::math {

using constants::TWO_PI;

// atan2(y, x) moved into [0, 2π); −0.0 stays −0.0.
double actan(double y, double x);
// ln x for x > 0, ln 1e-300 for x ≤ 0 (a floor that keeps likelihood sums finite).
double safe_ln(double x);
// acos and asin with the argument clamped to [−1, 1], so rounding just past ±1 gives 0 or ±π/2.
double safe_acos(double x);
double safe_asin(double x);
// The remainder of fmod moved up by one turn when negative: [0, 2π] and [0, 360] up to
// rounding (a tiny negative angle gives exactly one turn). Non-finite input gives NaN.
double wrap_angle(double angle);
double wrap_degrees(double angle);
// An angle difference in [−π, π); π itself maps to −π.
double wrap_delta_angle(double delta);
// a − b·trunc(a/b), with the sign of a; NaN for b = 0.
double get_fractional_modulo(double a, double b);

}  // namespace nv::math
