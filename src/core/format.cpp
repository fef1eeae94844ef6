/*
 * Renders doubles through std::to_chars, which ignores the locale, and quotes strings for debug
 * output. Each number formatter first hands NaN and infinities to one helper, so the digit
 * handling after it sees finite values only. Display text and mid-range debug text share one
 * positional layout, while the two exponent forms rewrite the exponent that to_chars wrote.
 */
#include "core/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace nv {

namespace {

// The sign of a NaN is dropped; an infinity keeps its own.
std::string non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

// The shortest digits that read back to the same double, laid out without an exponent:
// "1e23" is written "100000000000000000000000", not the exact 99999999999999991611392 that a
// fixed-notation conversion would give for a value this large.
std::string shortest_positional(double value) {
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the conversion cannot run out of room and its error code is not read.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  auto e = text.find('e');
  std::string digits;
  // Without the point only the significant digits remain: 1.25e-03 gives 125 and exponent -3.
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  std::string_view exponent_text = text.substr(e + 1);
  bool negative_exponent = exponent_text.front() == '-';
  // from_chars accepts no leading plus, so the sign is removed here and applied after the
  // conversion.
  if (exponent_text.front() == '-' || exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (negative_exponent) exponent = -exponent;
  // digits[0] stands at 10^exponent: `point` digits come before the decimal point.
  int point = exponent + 1;
  int count = static_cast<int>(digits.size());
  // 1.25e-03 has point -2: "0." takes two zeros and then 125, giving 0.00125.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    // 1.5e+03 has two digits and point 4, so two zeros follow: 1500. Zero also lands here and
    // stays "0".
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    // 1.25e+01 has three digits and point 2, so it splits into 12.5.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string format_display(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  return shortest_positional(value);
}

std::string format_debug(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  double magnitude = std::fabs(value);
  // Zero is kept out of the exponent form, since it is below 1e-4 and would print as 0e0 instead
  // of 0.0.
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    // "1.5e+16" -> "1.5e16", "1e-05" -> "1e-5"
    auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = exponent[0] == '-';
    size_t start = (exponent[0] == '+' || exponent[0] == '-') ? 1 : 0;
    while (start + 1 < exponent.size() && exponent[start] == '0') ++start;
    return mantissa + "e" + (negative ? "-" : "") + exponent.substr(start);
  }
  std::string text = shortest_positional(value);
  // A text without a point is integral: 3 becomes 3.0.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string format_fixed(double value, int decimals) {
  if (!std::isfinite(value)) return non_finite(value);
  // Room for the 309 integral digits of the largest double, a sign, the point and the decimals.
  std::string out(static_cast<std::size_t>(std::max(decimals, 0)) + 320, '\0');
  auto result = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
  // The buffer was sized for the widest value, so the unused zero bytes are cut off.
  out.resize(static_cast<std::size_t>(result.ptr - out.data()));
  return out;
}

std::string format_scientific(double value, char exponent_letter) {
  if (!std::isfinite(value)) return non_finite(value);
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 6);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // to_chars writes "9.000000e+01": keep the mantissa, drop the "+" and the exponent's leading zeros.
  const auto e = text.find('e');
  std::string out(text.substr(0, e));
  out += exponent_letter;
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '-') out += '-';
  // to_chars writes a sign in every exponent, so one character can go without a test.
  exponent.remove_prefix(1);
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
  return out;
}

std::string format_debug_string(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and match the control
  // range below; they pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[12];
          std::snprintf(esc, sizeof esc, "\\u{%x}", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace nv
