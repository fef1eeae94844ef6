/*
 * Builds JSON text by appending to a string that the caller owns. Free functions write numbers and
 * strings, while ObjectWriter puts commas, keys and colons around values the caller appends
 * between its key calls. The text is well formed only if one value follows each key and finish
 * comes last.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace nv::json {

void append_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "\"inf\"" : "\"-inf\"";
    return;
  }
  // The sign goes out first, so negative zero becomes -0.0 and the layout below deals with
  // magnitudes only.
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits d1.d2d3...e±X; the value is digits × 10^(exponent) with the
  // exponent counted from the last digit.
  char buffer[40];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int sci_exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int k = sci_exponent - (length - 1);  // exponent of the last digit
  const int point = length + k;               // digits before the decimal point
  // A whole number is padded with k zeros: 7000 gives digits 7 and exponent 3, so k = 3, point = 4
  // and the text 7000.0.
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: 1234.5 gives 12345 with k = -1 and point = 4.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.00001 has point = -4, the lowest value taken here, so four zeros precede its digit.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // One digit stands before the point, hence point - 1: 1e-7 has point = -6.
    out += std::to_string(point - 1);
  }
}

void append_integer(std::string& out, std::int64_t value) { out += std::to_string(value); }

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        // The cast keeps bytes from 0x80 up, negative where char is signed, out of this branch, so
        // UTF-8 passes through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(hex[(c >> 4) & 0xF]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string& ObjectWriter::key(std::string_view name) {
  if (members_++ > 0) out_.push_back(',');
  append_string(out_, name);
  out_.push_back(':');
  return out_;
}

}  // namespace nv::json
