// Number texts shared by every message, repr and debug rendering.
//
// display: the shortest decimal text that reads back to the same double, never in exponent
//   form, without a fractional part when integral ("3", "0.1", "-1000000000000000000000"),
//   "NaN", "inf", "-inf".
// debug: the shortest round-trip text with ".0" on integral values and exponent form when
//   |x| < 1e-4 or |x| >= 1e16 ("3.0", "1e-5", "1.5e16").
// fixed: rounded to a given number of decimals, always with that many decimals.
// scientific: one digit, the point, six digits, then the exponent letter and the exponent with no
//   plus sign and no leading zeros ("9.000000e1", "-1.000000e-3", "0.000000e0"), "NaN", "inf",
//   "-inf". Targeting texts use the lower-case letter, CCSDS messages the upper-case one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nv {

std::string format_display(double value);
std::string format_debug(double value);
std::string format_fixed(double value, int decimals);
std::string format_scientific(double value, char exponent_letter = 'e');

// Text in double quotes with the escapes of a debug rendering.
std::string format_debug_string(std::string_view text);

}  // namespace nv
