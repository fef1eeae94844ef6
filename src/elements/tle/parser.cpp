#include "elements/tle/parser.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "core/parse.hpp"
#include "data/atomic_file.hpp"
#include "elements/tle/format.hpp"
#include "elements/tle/mean_elements.hpp"
#include "elements/tle/tle.hpp"
#include "log/log.hpp"

namespace nv {

namespace {

using constants::DEG_TO_RAD;

// Every refusal of the parser is a fault of the text it was given.
std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error::invalid_argument(std::move(message)));
}

// True when a cut at `offset` splits no character, that is, when the byte there is not a UTF-8
// continuation byte. Offsets at or past the end count as boundaries, so a caller has to check the
// length itself, as Columns::field does.
bool is_boundary(std::string_view text, std::size_t offset) {
  return offset == 0 || offset >= text.size() || !is_utf8_continuation(static_cast<unsigned char>(text[offset]));
}

// Unicode White_Space code points, so that a field padded with, say, no-break spaces reads
// like one padded with blanks.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `at` and its length in bytes; malformed sequences read as one
// byte that is no white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  // The high bits of the lead byte give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3
  // and 11110xxx is 4. A lone continuation byte matches none of them and gets 0, which is then
  // read as one replacement character, like a sequence cut off by the end of the text.
  std::size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
  // The mask strips the length bits from the lead byte, and each continuation byte adds six bits.
  // For a no-break space, C2 A0, 0xC2 & 0x1F = 2 and then 2 << 6 | 0x20 = 0xA0.
  char32_t c = length == 1 ? b0 : b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[at + k]);
    if (!is_utf8_continuation(b)) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, length};
}

// Drops white space from the end one code point at a time, backing up over continuation bytes to
// find where the last character starts.
std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && is_utf8_continuation(static_cast<unsigned char>(text[start]))) --start;
    const auto [c, length] = decode_at(text, start);
    // A decoded length that does not reach the end means stray continuation bytes follow; the loop
    // stops there instead of cutting into them.
    if (start + length != text.size() || !is_white_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

// The result is a view into the same characters, and text that is all white space comes back
// empty.
std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const auto [c, length] = decode_at(text, 0);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  return trim_end(text);
}

// An optional '+' and decimal digits only, within `limit`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t limit) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A lone '+' fails here like empty text, so a caller that accepts a blank field must test for it
  // first.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. With limit 255, "256" stops at value 25
    // and digit 6 because (255 - 6) / 10 = 24, while "255" passes because (255 - 5) / 10 = 25. The
    // subtraction needs a limit of at least 9; the callers here pass 255 or more.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The columns of one line, with the reader's messages for the field names of the format.
class Columns {
 public:
  explicit Columns(std::string_view line) : line_(line) {}

  // Columns `first`..`last`, numbered from 1 and inclusive, when they exist and fall on
  // character boundaries.
  std::optional<std::string_view> field(std::size_t first, std::size_t last) const {
    // The length test comes first because is_boundary accepts offsets past the end. Both edges are
    // tested, so a multi-byte character straddling a column edge gives nullopt and not half a
    // character.
    if (last > line_.size() || !is_boundary(line_, first - 1) || !is_boundary(line_, last)) return std::nullopt;
    return line_.substr(first - 1, last - first + 1);
  }

  // Turns a field that is missing or splits a character into an error carrying the field's name
  // and the whole line.
  std::expected<std::string_view, Error> require(std::size_t first, std::size_t last, std::string_view name) const {
    auto text = field(first, last);
    if (!text) return fail(fmt::format("TLE missing {} in line: {}", name, line_));
    return *text;
  }

  std::string unreadable(std::string_view name, std::string_view got) const {
    return fmt::format("Unable to parse TLE {} (got '{}') in line: {}", name, got, line_);
  }

  // The decimal reader takes "inf", "nan" and overflowing exponents, none of which is an
  // element or a term.
  std::string not_finite(std::string_view name, std::string_view got) const {
    return fmt::format("TLE {} must be finite (got '{}') in line: {}", name, got, line_);
  }

  // The finite test at the end lets the range checks and conversions in parse_entry assume an
  // ordinary number.
  std::expected<double, Error> decimal(std::size_t first, std::size_t last, std::string_view name) const {
    auto text = require(first, last, name);
    if (!text) return std::unexpected(text.error());
    const auto trimmed = trim(*text);
    const auto value = parse_double(trimmed);
    if (!value) return fail(unreadable(name, trimmed));
    if (!std::isfinite(*value)) return fail(not_finite(name, trimmed));
    return *value;
  }

  // Blank columns are an error here, because parse_unsigned refuses empty text. The limit passed
  // to it is what makes the narrowing cast lossless.
  std::expected<std::uint32_t, Error> unsigned_number(std::size_t first, std::size_t last,
                                                      std::string_view name) const {
    auto text = require(first, last, name);
    if (!text) return std::unexpected(text.error());
    const auto trimmed = trim(*text);
    const auto value = parse_unsigned(trimmed, std::numeric_limits<std::uint32_t>::max());
    if (!value) return fail(unreadable(name, trimmed));
    return static_cast<std::uint32_t>(*value);
  }

  // The implied-decimal exponent form «␣12345-3» = 0.12345e-3; a ten-column field uses its
  // last eight columns.
  std::expected<double, Error> exponent(std::size_t first, std::size_t last, std::string_view name) const {
    auto text = require(first, last, name);
    if (!text) return std::unexpected(text.error());
    const auto trimmed = trim(*text);
    // Blank means zero in this form, unlike in unsigned_number.
    if (trimmed.empty()) return 0.0;
    // The steps below pick characters by index, so each byte has to be one whole column.
    for (char c : *text) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        return fail(fmt::format("TLE {} contains non-ASCII characters (got '{}') in line: {}", name, *text, line_));
      }
    }
    // A point in the field means the value is written out in full, so all its columns are read as
    // a plain decimal.
    if (trimmed.find('.') != std::string_view::npos) {
      const auto value = parse_double(trimmed);
      if (!value) return fail(fmt::format("Unable to parse TLE {}", name));
      if (!std::isfinite(*value)) return fail(not_finite(name, trimmed));
      return *value;
    }
    // Eight characters with fixed places: [0] sign, [1] to [5] digits, [6] exponent sign, [7]
    // exponent digit. Index 7 needs a field of at least eight columns, which the calls in
    // parse_entry pass.
    const std::string_view used = text->size() > 8 ? text->substr(text->size() - 8) : *text;
    std::string_view mantissa_text = used.substr(0, 6);
    // The sign is dropped from the mantissa here and put back from used[0] further down.
    while (!mantissa_text.empty() &&
           (mantissa_text.front() == ' ' || mantissa_text.front() == '+' || mantissa_text.front() == '-')) {
      mantissa_text.remove_prefix(1);
    }
    const auto mantissa = parse_double(trim(mantissa_text));
    if (!mantissa || used[7] < '0' || used[7] > '9') return fail(unreadable(name, used));
    const int digit = used[7] - '0';
    // Any character but '-' in this place, such as a blank or '+', counts as a positive exponent.
    const int power = used[6] == '-' ? -digit : digit;
    if (!std::isfinite(*mantissa)) return fail(not_finite(name, used));
    const double signed_mantissa = used[0] == '-' ? -*mantissa : *mantissa;
    // The 1e-5 puts the implied point before the five digits: "-12345-3" gives -12345 * 1e-5 *
    // 1e-3 = -0.00012345. Regrouping the factors can change the last bit of the result.
    return (signed_mantissa * 1e-5) * power_of_ten(power);
  }

  std::string_view line() const { return line_; }

 private:
  // A view, not a copy: the text given to the constructor must outlive this object and the fields
  // cut from it.
  std::string_view line_;
};

// Reads columns 3-7, which hold the number in both lines, as plain digits or as a letter followed
// by digits. The letter takes numbers past 99999: its index in ALPHA5_LETTERS plus 10 counts the
// ten-thousands. The first letter of that table with "0001" gives (0 + 10) * 10000 + 1 = 100001.
std::expected<std::uint32_t, Error> parse_satellite_number(const Columns& line1) {
  const auto field = line1.field(3, 7);
  if (!field) return fail(fmt::format("TLE missing satellite number in line: {}", line1.line()));
  const auto trimmed = trim(*field);
  if (trimmed.empty()) return fail(fmt::format("TLE satellite number is empty in line: {}", line1.line()));
  const char lead = trimmed.front();
  if ((lead >= 'A' && lead <= 'Z') || (lead >= 'a' && lead <= 'z')) {
    // Lower case is folded first, since the table is searched for the capital only.
    const char upper = static_cast<char>(lead >= 'a' ? lead - 'a' + 'A' : lead);
    const auto letter = ALPHA5_LETTERS.find(upper);
    if (letter == std::string_view::npos) {
      return fail(fmt::format("Invalid Alpha-5 satellite number leading character (got '{}') in line: {}", trimmed,
                              line1.line()));
    }
    const auto rest = parse_unsigned(trim(trimmed.substr(1)), std::numeric_limits<std::uint32_t>::max());
    if (!rest || *rest > std::numeric_limits<std::uint32_t>::max() - (letter + 10) * 10'000) {
      return fail(
          fmt::format("Unable to parse Alpha-5 satellite number (got '{}') in line: {}", trimmed, line1.line()));
    }
    return static_cast<std::uint32_t>((letter + 10) * 10'000 + *rest);
  }
  const auto number = parse_unsigned(trimmed, std::numeric_limits<std::uint32_t>::max());
  if (!number) {
    return fail(fmt::format("Unable to parse TLE satellite number (got '{}') in line: {}", trimmed, line1.line()));
  }
  return static_cast<std::uint32_t>(*number);
}

// Files in the wild carry wrong checksums, so a mismatch is reported and the line still read.
void warn_on_checksum(std::string_view line, int line_number) {
  // A 68-column line has no checksum to compare, and with warnings off the sum need not be
  // computed.
  if (line.size() < 69 || !log::enabled(log::Level::Warn)) return;
  const char written = line[68];
  const int computed = tle_checksum(line.substr(0, 68));
  if (written == static_cast<char>('0' + computed)) return;
  NV_WARN(TLE_LOG_TARGET, "TLE line {} checksum is '{}' but its columns 1-68 give {}; the line is read anyway: {}",
          line_number, fmt::string_view(&written, 1), computed, line);
}

// Evaluates a std::expected and either returns its error from the enclosing function or defines
// `var` as a const copy of its value. It expands to several statements and two names, so it needs
// a braced scope: the switch cases below have braces for this, and an unbraced `if` would guard
// only the first statement.
#define NV_TRY(var, expr)                                                     \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  const auto var = *var##_result

}  // namespace

std::expected<Classification, Error> parse_classification_code(std::string_view field) {
  const auto code = trim(field);
  if (code.empty()) return fail("classification code is empty");
  // The size test keeps a longer word such as "SECRET" from being read by its first letter.
  if (code.size() == 1) {
    switch (code.front()) {
      case 'U':
      case 'u':
        return Classification::Unclassified;
      case 'C':
      case 'c':
        return Classification::Confidential;
      case 'S':
      case 's':
        return Classification::Secret;
      default:
        break;
    }
  }
  return fail(fmt::format("unrecognized classification code '{}'; expected one of 'U', 'C', 'S'", code));
}

// Fields are checked in the order below and the first failure returns, so moving a block changes
// which message a line with several faults gets. The record stays local until the end, so a caller
// never receives a half-filled one.
std::expected<TLE, Error> TLE::parse_entry(std::optional<std::string_view> name, std::string_view line1_text,
                                           std::string_view line2_text) {
  // Line ends and trailing blanks go first, so they do not count towards the 68 columns required
  // below.
  const std::string_view text1 = trim_end(line1_text);
  const std::string_view text2 = trim_end(line2_text);
  if (text1.empty() || text1.front() != '1' || text2.empty() || text2.front() != '2') {
    return fail(
        fmt::format("TLE line numbers must start with '1' and '2', got:\n  line1: {}\n  line2: {}", text1, text2));
  }
  // The length is counted in bytes. Column 69, the checksum, may be missing, since the fields read
  // below end at column 68.
  if (text1.size() <= 67) {
    return fail(fmt::format("TLE line1 is too short to parse (len={}, need 68): {}", text1.size(), text1));
  }
  if (text2.size() <= 67) {
    return fail(fmt::format("TLE line2 is too short to parse (len={}, need 68): {}", text2.size(), text2));
  }
  const Columns line1(text1);
  const Columns line2(text2);

  TLE tle;
  NV_TRY(year, line1.unsigned_number(19, 20, "epoch year"));
  NV_TRY(day_of_year, line1.decimal(21, 32, "epoch day-of-year"));
  // Day 1.0 is the start of 1 January, so a smaller value would fall in the year before.
  if (day_of_year < 1.0) return fail("TLE epoch day-of-year must be >= 1");
  // Two-digit years: the format began in 1957.
  const auto full_year = static_cast<std::int32_t>(year <= 56 ? 2000 + year : 1900 + year);
  // A day past the end of the year is a misread column (a shifted field reads 6175.46), not an
  // epoch years later.
  const std::int64_t year_days = ModifiedJulianDate::from_year_doy(full_year + 1, 1.0, TimeSystem::UTC).days() -
                                 ModifiedJulianDate::from_year_doy(full_year, 1.0, TimeSystem::UTC).days();
  // year_days is 365 or 366, and the last day runs up to year_days + 1: in 2023, 365.99 passes and
  // 366.0 is refused.
  if (!(day_of_year < static_cast<double>(year_days + 1))) {
    return fail(fmt::format("TLE epoch day-of-year must be < {} in {} (got {}) in line: {}", year_days + 1, full_year,
                            format_display(day_of_year), text1));
  }
  tle.mean_elements.epoch = ModifiedJulianDate::from_year_doy(full_year, day_of_year, TimeSystem::UTC);

  NV_TRY(satellite_number, parse_satellite_number(line1));
  tle.satellite_number = satellite_number;
  // Both lines carry the catalogue number; lines of two objects would make one set that
  // neither object flies, written back under line 1's number.
  NV_TRY(line2_number, parse_satellite_number(line2));
  if (line2_number != satellite_number) {
    return fail(fmt::format(
        "TLE lines belong to different satellites: line 1 has number {} and line 2 has {}:\n  line1: {}\n  line2: {}",
        satellite_number, line2_number, text1, text2));
  }

  const auto classification_field = line1.field(8, 8);
  if (!classification_field || static_cast<unsigned char>(classification_field->front()) >= 0x80) {
    return fail("TLE line1 missing classification");
  }
  // A blank column 8 gets no default; it is refused as an empty code.
  NV_TRY(classification, parse_classification_code(*classification_field));
  tle.classification = classification;

  // Blank columns are accepted here and kept as blanks.
  const auto designator = line1.field(10, 17);
  if (!designator) return fail("TLE line1 missing international designator");
  tle.international_designator = std::string(*designator);

  NV_TRY(type_field, line1.require(63, 63, "ephemeris type"));
  // A blank type leaves the record's default of 0, which leads to the classic Kozai theory and the
  // default case of the switch below.
  if (const auto type_text = trim(type_field); !type_text.empty()) {
    const auto type = parse_unsigned(type_text, 255);
    if (!type) return fail(line1.unreadable("ephemeris type", type_text));
    tle.ephemeris_type = static_cast<std::uint8_t>(*type);
  }
  NV_TRY(element_set_field, line1.require(65, 68, "element set number"));
  // Tested before unsigned_number, which would refuse a blank. Four columns hold at most 9999, so
  // a written number cannot collide with the 99999 marker.
  if (trim(element_set_field).empty()) {
    tle.element_set_number = UNNUMBERED_ELEMENT_SET;
  } else {
    NV_TRY(element_set_number, line1.unsigned_number(65, 68, "element set number"));
    tle.element_set_number = element_set_number;
  }
  // There is no blank case here: an empty revolution number fails the entry.
  NV_TRY(revolution_number, line2.unsigned_number(64, 68, "revolution number"));
  tle.revolution_number = revolution_number;

  NV_TRY(inclination, line2.decimal(9, 16, "inclination"));
  // The field holds four digits before the point, so it reads values no orbit has; the other
  // angles are any angle of their circle.
  if (!(inclination >= 0.0 && inclination <= 180.0)) {
    return fail(
        fmt::format("TLE inclination {} deg is outside 0 to 180 deg in line: {}", format_display(inclination), text2));
  }
  NV_TRY(ascending_node, line2.decimal(18, 25, "ascending node"));
  NV_TRY(eccentricity_field, line2.require(27, 33, "eccentricity"));
  double eccentricity = 0.0;
  // The field has no point; its seven digits count ten-millionths, so 0006703 becomes 6703 * 1e-7
  // = 0.0006703 and the largest, 9999999, stays below 1. A blank field keeps 0.
  if (const auto digits = trim(eccentricity_field); !digits.empty()) {
    const auto value = parse_unsigned(digits, std::numeric_limits<std::uint64_t>::max());
    if (!value) return fail(line2.unreadable("eccentricity", digits));
    eccentricity = static_cast<double>(*value) * 1e-7;
  }
  NV_TRY(argument_of_periapsis, line2.decimal(35, 42, "argument of periapsis"));
  NV_TRY(mean_anomaly, line2.decimal(44, 51, "mean anomaly"));
  const auto mean_motion = line2.decimal(53, 63, "mean motion");
  if (!mean_motion) return fail(fmt::format("Unable to parse mean motion from TLE line: {}", text2));
  // Zero and negative values would fail the range test too; testing them first gives them their
  // own message.
  if (*mean_motion <= 0.0) {
    return fail(fmt::format("{} mean motion from TLE line must be positive: {}", format_display(*mean_motion), text2));
  }
  if (!tle_mean_motion_fits_field(*mean_motion)) {
    return fail(fmt::format("TLE mean motion {} rev/day is outside {} in line: {}", format_display(*mean_motion),
                            TLE_MEAN_MOTION_RANGE, text2));
  }

  KeplerianState& mean = tle.mean_elements;
  // The order matters: the ephemeris type gives the theory, the theory gives μ, and μ turns the
  // mean motion into the axis. The mean motion goes in as the line has it, with no Kozai to
  // Brouwer step.
  mean.keplerian_type = keplerian_type_of_ephemeris_type(tle.ephemeris_type);
  mean.mu = earth_constants_mu(mean.keplerian_type);
  // Within the field's range the conversion cannot fail.
  mean.elements.semi_major_axis = semi_major_axis_from_mean_motion(*mean_motion, mean.mu).value_or(NAN);
  mean.elements.eccentricity = eccentricity;
  mean.elements.inclination = inclination * DEG_TO_RAD;
  // Only the unit changes: a node of 400 deg is stored as 400 deg in radians, not reduced to 40.
  mean.elements.ascending_node = ascending_node * DEG_TO_RAD;
  mean.elements.argument_of_periapsis = argument_of_periapsis * DEG_TO_RAD;
  mean.elements.mean_anomaly = mean_anomaly * DEG_TO_RAD;

  TLEForceTerms& terms = tle.force_terms;
  // Columns 45-52 hold the area-to-mass ratio in type 4, outgassing in type 6 and the second
  // derivative otherwise; columns 54-61 hold the area-to-mass ratio in type 6 and the b term
  // otherwise. The braced lists fill TLEForceTerms by position, so their values must follow its
  // member order.
  switch (tle.ephemeris_type) {
    case 4: {
      NV_TRY(mean_motion_dot, line1.decimal(34, 43, "mean motion dot"));
      NV_TRY(b_term, line1.exponent(54, 61, "b term"));
      // The area-to-mass ratio is written either way; a blank field reads as 0.
      auto agom = line1.decimal(45, 52, "agom");
      // When both readers refuse the field, the error of this second one is reported.
      if (!agom) agom = line1.exponent(45, 52, "agom");
      if (!agom) return std::unexpected(std::move(agom.error()));
      terms = TLEForceTerms{*agom, mean_motion_dot, 0.0, b_term};
      break;
    }
    case 6: {
      NV_TRY(outgassing, line1.decimal(45, 52, "outgassing"));
      // These ten columns hold the mean motion dot in the other types; that term is set to 0 here.
      NV_TRY(b_term, line1.exponent(34, 43, "b term"));
      NV_TRY(agom, line1.exponent(54, 61, "agom"));
      terms = TLEForceTerms{agom, 0.0, outgassing, b_term};
      break;
    }
    default: {
      NV_TRY(mean_motion_dot, line1.decimal(34, 43, "mean motion dot"));
      NV_TRY(mean_motion_dot_dot, line1.exponent(45, 52, "mean motion dot dot"));
      NV_TRY(b_term, line1.exponent(54, 61, "b term"));
      terms = TLEForceTerms{std::nullopt, mean_motion_dot, mean_motion_dot_dot, b_term};
      break;
    }
  }

  // Done last, so a refused entry logs no checksum warning beside its error.
  warn_on_checksum(text1, 1);
  warn_on_checksum(text2, 2);
  // Drawn anew on each call, so reading the same lines twice gives records with different ids.
  tle.id = data::random_uuid_v4();
  if (name) tle.name = std::string(*name);
  return tle;
}

#undef NV_TRY

}  // namespace nv
