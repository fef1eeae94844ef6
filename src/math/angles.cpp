#include "math/angles.hpp"

#include <cmath>
#include <numbers>

namespace nv::math {
namespace {

constexpr double LN_1E_MINUS_300 = -690.7755278982137;

double wrap(double angle, double turn) {
  const double r = std::fmod(angle, turn);
  return r < 0.0 ? r + turn : r;
}

}  // namespace

double actan(double y, double x) {
  const double a = std::atan2(y, x);
  return a >= 0.0 ? a : a + TWO_PI;
}

double safe_ln(double x) {
  if (x > 0.0) return std::log(x);
  if (x <= 0.0) return LN_1E_MINUS_300;
  return x;
}

double safe_acos(double x) {
  if (x < -1.0) x = -1.0;
  if (x > 1.0) x = 1.0;
  return std::acos(x);
}

double safe_asin(double x) {
  if (x < -1.0) x = -1.0;
  if (x > 1.0) x = 1.0;
  return std::asin(x);
}

double wrap_angle(double angle) { return wrap(angle, TWO_PI); }

double wrap_degrees(double angle) { return wrap(angle, 360.0); }

double wrap_delta_angle(double delta) {
  const double shifted = delta + std::numbers::pi;
  // Within a turn either side of zero the remainder is its argument, exactly: the same additions
  // without it give the same value. Trackers wrap one difference for every candidate they weigh,
  // nearly all of them within a turn, and the remainder cost more than the rest of the weighing.
  if (shifted >= 0.0 && shifted < TWO_PI) return shifted - std::numbers::pi;
  if (shifted < 0.0 && shifted > -TWO_PI) return (shifted + TWO_PI) - std::numbers::pi;
  double r = std::fmod(shifted, TWO_PI);
  if (r < 0.0) r += TWO_PI;
  return r - std::numbers::pi;
}

double get_fractional_modulo(double a, double b) {
  // Kept as separate operations so the compiler cannot fuse the multiply and subtract.
  const double quotient = std::trunc(a / b);
  const double product = b * quotient;
  return a - product;
}

}  // namespace nv::math
