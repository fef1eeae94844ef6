/*
 * Reads numbers that must fill the whole text, and trims Unicode blanks, reporting failure as an
 * empty optional instead of throwing. Both number parsers take the sign off by hand; the 32-bit
 * parser narrows the result of the 64-bit one. Trimming tests prefixes at the front and suffixes
 * at the back against the same table.
 */
#include "core/parse.hpp"

#include <charconv>
#include <limits>
#include <system_error>

namespace nv {

std::optional<double> parse_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  // from_chars takes no leading plus, so the sign is removed here and applied to the result at the
  // end.
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    // A second sign ("+-1") is no number.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  }
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters, such as the blank in "1.5 ", leave ptr short of the end. When nothing
  // matched, ptr stays at the start, so that is refused here too.
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as a correctly rounded parse gives.
    bool huge = false;
    for (char c : text) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') {
        huge = true;
        break;
      }
    }
    const std::size_t exponent_at = text.find_first_of("eE");
    const bool negative_exponent =
        exponent_at != std::string_view::npos && exponent_at + 1 < text.size() && text[exponent_at + 1] == '-';
    value = (huge && !negative_exponent) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // Negating afterwards keeps the sign of zero: "-0" gives -0.0.
  return negative ? -value : value;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign has no digits and is refused.
  if (text.empty()) return std::nullopt;
  // Accumulate negatively so that the smallest value parses.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests for overflow before it can happen. At -922337203685477580 the digit 8 still passes and
    // reaches the minimum, while for 9 the bound becomes -922337203685477579 and the text is
    // refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 parses only with a minus.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  const auto value = parse_i64(text);
  // Checked before the cast, so 2147483648 is refused and does not wrap.
  if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*value);
}

namespace {

// The multi-byte characters of the Unicode White_Space property; the ASCII ones are tested
// first, so plain text never reaches this table.
constexpr std::string_view WIDE_SPACES[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Writes length only when it returns true, so read it only then.
bool starts_with_unicode_space(std::string_view text, std::size_t& length) {
  if (text.empty()) return false;
  if (is_ascii_space(text.front())) {
    length = 1;
    return true;
  }
  // No table entry starts with a byte below 0xC2, so other ASCII text skips the scan.
  if (static_cast<unsigned char>(text.front()) < 0xC2) return false;
  for (std::string_view space : WIDE_SPACES) {
    if (text.starts_with(space)) {
      length = space.size();
      return true;
    }
  }
  return false;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t length = 0;
  while (starts_with_unicode_space(text, length)) text.remove_prefix(length);
  for (;;) {
    if (text.empty()) return text;
    if (is_ascii_space(text.back())) {
      text.remove_suffix(1);
      continue;
    }
    // Every table entry ends in a byte of 0x80 or more, so an ASCII last byte ends the trimming.
    if (static_cast<unsigned char>(text.back()) < 0x80) return text;
    bool removed = false;
    // Each entry begins with a lead byte, so in valid UTF-8 a suffix match removes one whole
    // character and never part of a longer one.
    for (std::string_view space : WIDE_SPACES) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        removed = true;
        break;
      }
    }
    if (!removed) return text;
  }
}

}  // namespace nv
