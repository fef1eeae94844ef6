/*
 * Lexes KVN text into classified lines, indexes one block of them for typed reading, and formats
 * and writes messages back out. Reading runs from `lex_kvn` through `KvnBlock::from_lines` to the
 * `optional_` and `required_` readers, which go through `check_units` and `parse_number` for
 * numbers. The lines and the block hold views, and text is copied when a reader hands out a string
 * or an error is built. Writing runs through `KvnWriter`, which formats even refused values and
 * lets its `FiniteCheck` keep the first error until `finish`. `is_message_text` is the one test of
 * text for both directions, so the lexer and the writer refuse the same characters.
 */
#include "schemas/ccsds/kvn.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/parse.hpp"
#include "data/environment.hpp"
#include "parallel/cancel.hpp"

namespace nv {
namespace {

constexpr bool has_lower_ascii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Folds only a to z, so bytes outside ASCII must match exactly. "km" equals "KM", and the length
// test up front keeps the indexing of `b` in range.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Callers pass the keyword first, while the error lists the value first; the designated
// initializers keep the two from being swapped. The views are copied into strings, so the error
// does not depend on the message text staying alive.
CcsdsError invalid(std::string_view keyword, std::string_view value, std::string_view reason) {
  return CcsdsError::InvalidValue{
      .value = std::string(value), .keyword = std::string(keyword), .reason = std::string(reason)};
}

// The first character of a text that `is_message_text` refuses, as a scalar value (an invalid
// UTF-8 byte as itself).
std::uint32_t first_control_character(std::string_view text) {
  // Walks character by character, taking the length from the lead byte, and puts each character
  // alone through `is_message_text`. The answer therefore follows the same rules that refused the
  // whole line.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0)
      length = 4;
    else if (lead >= 0xE0)
      length = 3;
    else if (lead >= 0xC0)
      length = 2;
    const std::string_view one = text.substr(i, length);
    if (!is_message_text(one)) {
      // `substr` cuts a sequence short at the end of the text, so a size below `length` means a
      // truncated character. That one, like a single byte, is reported by its first byte because
      // there is nothing to decode.
      if (one.size() != length || length == 1) return lead;
      // The mask drops the length marker of the lead byte, and each following byte adds six bits.
      // For E2 80 A8 the length is 3 and the mask 0x0F, so the value goes 0x2, 0x80, 0x2028.
      std::uint32_t value = lead & (0xFFu >> (length + 1));
      for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(one[k]) & 0x3Fu);
      return value;
    }
    i += length;
  }
  return 0;
}

// A lower-case ASCII word ("nan") compared with the text in any letter case.
bool is_word(std::string_view text, std::string_view word) { return equal_ignoring_ascii_case(text, word); }

}  // namespace

std::expected<KvnText, CcsdsError> lex_kvn(std::string_view text) {
  KvnText out;
  // One more than the number of line feeds is the most lines the loop can produce, so the vector
  // does not reallocate while it fills.
  out.lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t line_number = 0;
  std::size_t start = 0;
  // `<=` lets the piece after a final line feed be visited as an empty line. There `end` equals
  // the text size and the loop breaks; an empty text ends the same way with no lines.
  while (start <= text.size()) {
    // A document of hundreds of megabytes is seconds of lexing: a stop request (Ctrl-C) ends it.
    if (parallel::stop_requested_at(line_number)) return std::unexpected(CcsdsError::Interrupted{});
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    ++line_number;
    // Moved on before the line is looked at, so that the `continue` for a blank line cannot visit
    // the same line again.
    start = end + 1;
    while (line.ends_with('\r')) line.remove_suffix(1);
    // Tested before trimming, so a control character at either end is refused whatever the trim
    // would drop. Carriage returns at the end are already gone, while one inside the line, as in
    // "A = 1\rB = 2", is still there and fails.
    if (!is_message_text(line)) {
      return std::unexpected(CcsdsError::KvnSyntax{
          line_number, fmt::format("line holds a control character U+{:04X}", first_control_character(line)),
          format_debug_string(line)});
    }
    line = trim_unicode(line);
    if (line.empty()) {
      if (end == text.size()) break;
      continue;
    }
    // Comes before the search for '=', so that "COMMENT a = b" stays a comment and does not become
    // a keyword.
    if (line.starts_with("COMMENT")) {
      std::string_view rest = line.substr(7);
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      out.lines.push_back(KvnLine::comment(rest, line_number));
    } else if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
      // The first '=' splits the line, so a value may itself contain '='. A value may also be
      // empty, but a keyword may not.
      const std::string_view keyword = trim_unicode(line.substr(0, eq));
      if (keyword.empty()) {
        return std::unexpected(CcsdsError::KvnSyntax{line_number, "empty keyword before '='", std::string(line)});
      }
      std::string_view value = trim_unicode(line.substr(eq + 1));
      std::optional<std::string_view> units;
      // The last '[' opens the units. In "7000 [km]" the size is 9 and `open` is 5, so the units
      // are the 2 characters from position 6, "km", and the value is trimmed to "7000". A ']' with
      // no '[' before it stays part of the value.
      if (value.ends_with(']')) {
        if (const std::size_t open = value.rfind('['); open != std::string_view::npos) {
          units = trim_unicode(value.substr(open + 1, value.size() - open - 2));
          value = trim_unicode(value.substr(0, open));
        }
      }
      std::string_view upper = keyword;
      // A keyword without lower-case letters stays a view into the input and costs no copy.
      // Folding here makes "object_name" and "OBJECT_NAME" the same key for `KvnBlock`, so both in
      // one block count as a duplicate.
      if (has_lower_ascii(keyword)) {
        std::string& copy = out.upper_cased.emplace_back(keyword);
        for (char& c : copy) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        upper = copy;
      }
      out.lines.push_back(KvnLine::key_value(upper, value, units, line_number));
    } else {
      // The line keeps its letter case, which matters because `is_structural_marker` compares
      // exactly: "meta_start" is not a marker.
      out.lines.push_back(KvnLine::bare(line, line_number));
    }
    if (end == text.size()) break;
  }
  return out;
}

bool is_structural_marker(std::string_view text) {
  return text == "META_START" || text == "META_STOP" || text == "DATA_START" || text == "DATA_STOP" ||
         text == "COVARIANCE_START" || text == "COVARIANCE_STOP";
}

std::expected<double, CcsdsError> parse_number(std::string_view keyword, std::string_view value) {
  const std::string_view body = trim_unicode(value);
  std::string_view unsigned_body = body;
  // The sign is dropped only to classify the text; `parse_double` gets `body` with its sign.
  // Letting the three words through makes "-inf" fail as not finite and not as malformed.
  if (unsigned_body.starts_with('+') || unsigned_body.starts_with('-')) unsigned_body.remove_prefix(1);
  // The decimal grammar plus three words; from_chars alone would also take "nan(...)".
  const bool word =
      is_word(unsigned_body, "inf") || is_word(unsigned_body, "infinity") || is_word(unsigned_body, "nan");
  // Only a filter on characters, which keeps out hexadecimal, a "D" exponent and inner blanks.
  // Whether the characters form a number is left to `parse_double`. The test for empty is needed
  // because `all_of` is true for an empty range.
  const bool decimal = !unsigned_body.empty() && std::all_of(unsigned_body.begin(), unsigned_body.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  });
  std::optional<double> x;
  if (word || decimal) x = parse_double(body);
  if (!x) return std::unexpected(invalid(keyword, value, "expected a floating-point number"));
  if (!std::isfinite(*x)) return std::unexpected(invalid(keyword, value, "value must be finite"));
  return *x;
}

std::expected<double, CcsdsError> parse_number_shifted(std::string_view keyword, std::string_view value,
                                                       int decimal_shift) {
  // Reading the unshifted number first settles the grammar and the finite range, so the rewriting
  // below can split the text without checking it again. A zero returns at once, since no shift
  // changes it.
  auto x = parse_number(keyword, value);
  if (!x || decimal_shift == 0 || *x == 0.0) return x;
  // The text is in the decimal grammar now; rewrite its exponent rather than multiply, so the
  // one rounding is that of reading the shifted decimal.
  const std::string_view body = trim_unicode(value);
  const std::size_t e = body.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = body.substr(e + 1);
    // `from_chars` takes a leading '-' but not a '+', so "E+7" would fail without this.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    // An exponent beyond any double's range already made the number 0 or infinite above.
    if (ec != std::errc{} || ptr != digits.data() + digits.size() || exponent > 100000 || exponent < -100000)
      return *x * std::pow(10.0, decimal_shift);
  }
  // "4.0010548546E7" with shift -3 becomes "4.0010548546e4". Without an exponent `e` is `npos`,
  // the `min` keeps the whole body, and "7000" becomes "7000e-3".
  const std::string shifted = fmt::format("{}e{}", body.substr(0, std::min(e, body.size())), exponent + decimal_shift);
  const auto y = parse_double(shifted);
  if (!y) return std::unexpected(invalid(keyword, value, "expected a floating-point number"));
  // The shift can carry a finite number out of range, as with 1e307 and shift 3, so the result is
  // tested again.
  if (!std::isfinite(*y)) return std::unexpected(invalid(keyword, value, "value must be finite"));
  return *y;
}

std::expected<void, CcsdsError> check_units(std::string_view keyword, std::optional<std::string_view> found,
                                            std::optional<std::string_view> expected) {
  if (!found || !expected || equal_ignoring_ascii_case(*found, *expected)) return {};
  return std::unexpected(CcsdsError::UnitMismatch{std::string(keyword), std::string(*expected), std::string(*found)});
}

// ---- keyword index ------------------------------------------------------------------------

std::expected<KvnBlock, CcsdsError> KvnBlock::from_lines(std::span<const KvnLine> lines) {
  KvnBlock block;
  for (const KvnLine& line : lines) {
    if (!line.is_key_value()) continue;
    // `try_emplace` leaves the first entry untouched when the keyword is already there, so the
    // error below describes the second line. The key is a view, which ties the block to the
    // lifetime of the lines' sources.
    const auto [it, inserted] = block.index_.try_emplace(line.keyword, Entry{line.text, line.units, line.line_number});
    if (!inserted) {
      if (line.is_from_xml())
        return std::unexpected(
            CcsdsError::XmlSyntax{line.xml_offset, fmt::format("duplicated element {}", line.keyword)});
      return std::unexpected(CcsdsError::KvnSyntax{line.line_number, fmt::format("duplicated keyword {}", line.keyword),
                                                   fmt::format("{} = {}", line.keyword, line.text)});
    }
    // Reached only after a successful insertion, so `order_` holds each key of `index_` once.
    // `user_defined` relies on this when it uses the result of `find` without a null test.
    block.order_.push_back(line.keyword);
  }
  return block;
}

const KvnBlock::Entry* KvnBlock::find(std::string_view keyword) const {
  const auto it = index_.find(keyword);
  return it == index_.end() ? nullptr : &it->second;
}

std::optional<std::string> KvnBlock::optional_text(std::string_view keyword) const {
  const Entry* entry = find(keyword);
  if (entry == nullptr) return std::nullopt;
  // A keyword with an empty value counts as present and gives an empty string; only a missing
  // keyword gives `nullopt`.
  return std::string(entry->value);
}

std::expected<std::string, CcsdsError> KvnBlock::required_text(std::string_view keyword, std::string_view block) const {
  const Entry* entry = find(keyword);
  if (entry == nullptr) return std::unexpected(CcsdsError::MissingField{std::string(keyword), std::string(block)});
  return std::string(entry->value);
}

std::expected<std::optional<std::uint32_t>, CcsdsError> KvnBlock::optional_count(std::string_view keyword) const {
  const Entry* entry = find(keyword);
  if (entry == nullptr) return std::nullopt;
  std::string_view digits = trim_unicode(entry->value);
  // Drops a single '+', so "++7" still fails the digit test below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t count = 0;
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (all_digits) {
    // The digits can still exceed 32 bits: 4294967296 gives a range error here and falls through
    // to the same message as a malformed count.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec == std::errc{} && ptr == digits.data() + digits.size()) return count;
  }
  return std::unexpected(invalid(keyword, entry->value, "expected a non-negative integer"));
}

std::expected<std::optional<double>, CcsdsError> KvnBlock::optional_number(
    std::string_view keyword, std::optional<std::string_view> expected_units) const {
  const Entry* entry = find(keyword);
  if (entry == nullptr) return std::nullopt;
  // Units are compared before the value is parsed, so a line with both wrong units and a bad
  // number reports the units.
  if (auto units = check_units(keyword, entry->units, expected_units); !units) return std::unexpected(units.error());
  return parse_number(keyword, entry->value);
}

std::expected<double, CcsdsError> KvnBlock::required_number(std::string_view keyword, std::string_view block,
                                                            std::optional<std::string_view> expected_units) const {
  auto number = optional_number(keyword, expected_units);
  if (!number) return std::unexpected(number.error());
  // The outer level carries a unit or number error, the inner one says whether the keyword was
  // there. Absence becomes an error only at this point, where the block name is known.
  if (!*number) return std::unexpected(CcsdsError::MissingField{std::string(keyword), std::string(block)});
  return **number;
}

std::vector<std::pair<std::string, std::string>> KvnBlock::user_defined() const {
  std::vector<std::pair<std::string, std::string>> out;
  // Goes through `order_` because the hash map has no document order.
  for (std::string_view keyword : order_) {
    if (keyword.starts_with("USER_DEFINED_")) out.emplace_back(keyword, find(keyword)->value);
  }
  return out;
}

// ---- numbers ------------------------------------------------------------------------------

std::string format_ccsds_scientific(double x) { return format_scientific(x, 'E'); }

std::string format_ccsds_round_trip(double x, int decimal_shift) {
  // The code below splits the text at its 'e', which the text of an infinity or a NaN does not
  // have.
  if (!std::isfinite(x)) return format_ccsds_scientific(x);
  // to_chars without a precision gives the shortest digits that read back to x: "4.0010548546e+04".
  char buffer[64];
  // 64 bytes are ample, since the shortest scientific text of a double has at most 24 characters;
  // `ec` is therefore not looked at.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  const std::string_view shortest(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = shortest.find('e');
  std::string text(shortest.substr(0, e));
  std::size_t point = text.find('.');
  // A one-digit mantissa comes without a point: 7000 gives "7e+03", so `text` is "7", `point`
  // becomes 1, and the padding turns "7." into "7.000000".
  if (point == std::string::npos) {
    point = text.size();
    text += '.';
  }
  // Never fewer fraction digits than the six of the plain form, so exact values keep its text.
  while (text.size() - point - 1 < 6) text += '0';
  int exponent = 0;
  const std::string_view exponent_text = shortest.substr(e + 1);
  // Only a '+' has to be skipped, as `from_chars` reads '-' itself. Parsing also drops the leading
  // zero, so "+03" becomes 3.
  std::from_chars(exponent_text.data() + (exponent_text.starts_with('+') ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  text += 'E';
  // The shift touches only the exponent and leaves the digits as they are: 7000 with shift 3 gives
  // "7.000000E6". Zero keeps exponent 0 under any shift.
  text += std::to_string(x == 0.0 ? 0 : exponent + decimal_shift);
  return text;
}

std::string format_ccsds_fixed(double x, int decimals) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", x, decimals);
}

std::string format_ccsds_fixed_exact(double x, int decimals) {
  std::string text = format_ccsds_fixed(x, decimals);
  // With 8 decimals 1e-9 gives "0.00000000", which reads back as 0, so the shortest form is used
  // instead. Non-finite values leave first because a NaN never compares equal, not even to itself.
  if (!std::isfinite(x) || parse_double(text) == x) return text;
  // Shortest fixed notation reads back exactly; the longest (the smallest subnormal) is about
  // 330 characters, the largest double about 310.
  char buffer[1100];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
  if (ec != std::errc{}) return format_ccsds_round_trip(x);
  return std::string(buffer, end);
}

void FiniteCheck::check(std::string_view keyword, double x) {
  if (!error_ && !std::isfinite(x)) error_ = invalid(keyword, format_ccsds_scientific(x), "value must be finite");
}

bool is_message_text(std::string_view text) {
  // This must come first: the tests below read one or two bytes past a lead byte, and only valid
  // UTF-8 guarantees that these exist. It also means that 0xC2, 0xE2 and 0xEF can only be lead
  // bytes, so stepping byte by byte cannot mistake the middle of a character for one.
  if (!data::is_valid_utf8(text)) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = byte(i);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    // In valid UTF-8 these begin the C1 controls, U+2028 and U+2029, and U+FFFE and U+FFFF; the
    // bytes they need are there.
    if (c == 0xC2 && byte(i + 1) <= 0x9F) return false;
    if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) return false;
    // EF BF BE and EF BF BF are refused, while EF BF BD, the replacement character U+FFFD, passes.
    if (c == 0xEF && byte(i + 1) == 0xBF && byte(i + 2) >= 0xBE) return false;
  }
  return true;
}

void FiniteCheck::text(std::string_view keyword, std::string_view value) {
  if (!error_ && !is_message_text(value))
    error_ = invalid(keyword, format_debug_string(value), "text must not contain line breaks or control characters");
}

std::string FiniteCheck::scientific(std::string_view keyword, double x) {
  check(keyword, x);
  return format_ccsds_scientific(x);
}

std::string FiniteCheck::round_trip(std::string_view keyword, double x, int decimal_shift) {
  check(keyword, x);
  std::string text = format_ccsds_round_trip(x, decimal_shift);
  // The text itself must be a finite double for every reader: 1e305 km² is no number in m².
  if (!error_ && std::isfinite(x) && !std::isfinite(x * std::pow(10.0, decimal_shift)))
    error_ = invalid(keyword, text, "value must be finite");
  return text;
}

std::string FiniteCheck::fixed_exact(std::string_view keyword, double x, int decimals) {
  check(keyword, x);
  return format_ccsds_fixed_exact(x, decimals);
}

std::string FiniteCheck::fixed(std::string_view keyword, double x, int decimals) {
  check(keyword, x);
  return format_ccsds_fixed(x, decimals);
}

// ---- writer -------------------------------------------------------------------------------

void KvnWriter::begin_line() {
  // The line feed goes before each line except the first, which leaves the current line open so
  // that units can be appended to it. A flag is used because `out_` is still empty after a first
  // `raw("")`, and that blank line must count.
  if (started_) out_ += '\n';
  started_ = true;
}

void KvnWriter::text(std::string_view keyword, std::string_view value) {
  // The keyword is checked too, since a line feed in it would split the line just as one in the
  // value would. A refused line is still appended, but `finish` then returns the error and not the
  // text.
  numbers_.text("keyword", keyword);
  numbers_.text(keyword, value);
  begin_line();
  out_ += keyword;
  out_ += " = ";
  out_ += value;
}

void KvnWriter::number(std::string_view keyword, double x) { text(keyword, numbers_.scientific(keyword, x)); }

void KvnWriter::number_with_units(std::string_view keyword, double x, std::string_view units) {
  number(keyword, x);
  // Relies on `number` leaving its line open; nothing may start a new line in between.
  out_ += " [";
  out_ += units;
  out_ += ']';
}

void KvnWriter::fixed_with_units(std::string_view keyword, double x, int decimals, std::string_view units) {
  text(keyword, numbers_.fixed(keyword, x, decimals));
  out_ += " [";
  out_ += units;
  out_ += ']';
}

void KvnWriter::round_trip(std::string_view keyword, double x, int decimal_shift, std::string_view units) {
  text_with_units(keyword, numbers_.round_trip(keyword, x, decimal_shift), units);
}

void KvnWriter::text_with_units(std::string_view keyword, std::string_view value, std::string_view units) {
  text(keyword, value);
  if (units.empty()) return;
  numbers_.text("units", units);
  out_ += " [";
  out_ += units;
  out_ += ']';
}

void KvnWriter::comment(std::string_view text) {
  numbers_.text("COMMENT", text);
  begin_line();
  out_ += "COMMENT";
  if (!text.empty()) {
    out_ += ' ';
    out_ += text;
  }
}

void KvnWriter::raw(std::string_view line) {
  // The line does not pass through `numbers_`. A non-finite number in a data row is noted only if
  // the caller formatted or checked it through `numbers()`.
  begin_line();
  out_ += line;
}

std::expected<std::string, CcsdsError> KvnWriter::finish() && {
  // The error is looked at before the text is handed out, so one refused value withholds the whole
  // message. The text is moved out, which is why `finish` can be called only on an rvalue.
  if (numbers_.error()) return std::unexpected(*numbers_.error());
  out_ += '\n';
  return std::move(out_);
}

}  // namespace nv
