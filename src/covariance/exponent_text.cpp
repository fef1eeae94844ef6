/*
 * Both formatters print through fmt's exponent form and then rewrite the exponent as a plain
 * integer; NaN and the infinities branch off before that.
 */
#include "covariance/exponent_text.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace nv::estimation_text {
namespace {

std::string non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

// fmt's "1.235e+06" with the exponent rewritten as "6".
std::string strip_exponent(const std::string& text) {
  const auto e = text.find('e');
  if (e == std::string::npos) return text;
  // atoi accepts the sign and the leading zeros, so "+06" becomes 6 and "-03" becomes -3.
  const int power = std::atoi(text.c_str() + e + 1);
  return text.substr(0, e + 1) + std::to_string(power);
}

}  // namespace

std::string exponent(double value, int digits) {
  if (!std::isfinite(value)) return non_finite(value);
  return strip_exponent(fmt::format("{:.{}e}", value, digits));
}

std::string shortest_exponent(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  // 0.0025 fails to read back at 0 digits and stops at 1 with "2.5e-03".
  for (int digits = 0; digits < 17; ++digits) {
    std::string text = fmt::format("{:.{}e}", value, digits);
    if (std::strtod(text.c_str(), nullptr) == value) return strip_exponent(text);
  }
  return strip_exponent(fmt::format("{:.16e}", value));
}

}  // namespace nv::estimation_text
