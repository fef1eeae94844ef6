// The fixed-column writers of the two-line element format and the checksum both ends use.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace nv {

// Alpha-5 catalogue numbers: the letter standing for 10..33 in the first column, I and O
// skipped because they read like digits.
inline constexpr std::string_view ALPHA5_LETTERS = "ABCDEFGHJKLMNPQRSTUVWXYZ";

// A byte inside a multi-byte UTF-8 character, where a field or a cut must not begin or end.
inline bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// 10^n by repeated multiplication: exact for the exponents of the fields, and a negative power
// is one correctly rounded division.
double power_of_ten(int n);

// Digits count their value, '-' counts one, everything else nothing; modulo 10.
int tle_checksum(std::string_view columns);
// The line forced to 68 bytes (cut at the last character boundary that fits, or padded with
// blanks) with its checksum digit appended.
std::string tle_line_with_checksum(std::string line);

// The implied-decimal form «␣12345-3» (0.12345e-3) in 8 columns. Zero and magnitudes below the
// smallest the exponent -9 holds are written " 00000-0"; a value the exponent 9 cannot hold, or
// one that is not finite, is an error naming the field (`name`, as the reader's messages do).
std::expected<std::string, Error> format_exponent_field(double value, std::string_view name);
// The first derivative of the mean motion in 10 columns with the leading zero dropped
// («␣.00012345», «-.00012345»), values of 1 and more written plainly («5.00000000»); a value
// wider than the 10 columns, or not finite, is an error.
std::expected<std::string, Error> format_mean_motion_dot_field(double value);

}  // namespace nv
