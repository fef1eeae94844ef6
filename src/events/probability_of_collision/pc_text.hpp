// Number texts of the probability-of-collision messages and reprs.
#pragma once

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace nv {

// The shortest mantissa that reads back to the same double, "e" and the decimal exponent
// without sign or leading zeros when positive: 2.5e-3, 1.2345e-5, 0e0, 1e0.
inline std::string format_exponent(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  auto e = text.find('e');
  std::string out(text.substr(0, e));
  std::string_view exponent = text.substr(e + 1);
  bool negative = exponent.front() == '-';
  exponent.remove_prefix(1);
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += 'e';
  if (negative) out += '-';
  out += exponent;
  return out;
}

}  // namespace nv
