#include "elements/tle/format.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "core/parse.hpp"
#include "elements/tle/mean_elements.hpp"
#include "elements/tle/tle.hpp"
#include "time/leap_second.hpp"

namespace nv {

namespace {

using constants::RAD_TO_DEG;
// Two-digit years read as 1957..2056; an epoch outside them would read back a century off.
constexpr std::int32_t FIRST_TWO_DIGIT_YEAR = 1957;
constexpr std::int32_t LAST_TWO_DIGIT_YEAR = 2056;

// The first `limit` bytes, shortened to the last whole UTF-8 character.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  while (limit > 0 && is_utf8_continuation(static_cast<unsigned char>(text[limit]))) --limit;
  return text.substr(0, limit);
}

bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::string satellite_number_field(std::uint32_t number) {
  if (number < 100'000) return fmt::format("{:5}", number);
  return fmt::format("{}{:04}", ALPHA5_LETTERS[number / 10'000 - 10], number % 10'000);
}

// Padded by bytes, not by fmt's display width: a designator holding multi-byte characters
// would otherwise take more than its eight columns and move every later field.
std::string designator_field(const std::string& designator) {
  if (is_blank(designator)) return "99999A  ";
  std::string field(cut_at_boundary(designator, 8));
  field.resize(8, ' ');
  return field;
}

// Two-digit year and the 12-column day of year with eight decimals. A day that rounds up to
// the end of its year is written as day 1 of the next, which is where a reader puts it.
//
// The field counts UTC, as every reader and propagator of the line takes it, so a record
// holding its epoch in another system is written at the same instant. It cannot name the
// inserted second 23:59:60: an epoch inside one is written where the propagators fold it, the
// same fraction into the second after, cut (not rounded) to the eight decimals so that the
// line is never more than one second late; the last 0.432 ms before such a second are cut as
// well, rather than rounded to the midnight that follows it.
std::expected<std::string, Error> epoch_fields(const ModifiedJulianDate& epoch) {
  auto held = tle_epoch_of(epoch);
  if (!held) return std::unexpected(std::move(held.error()));
  const bool in_leap_second = held->time_system() != TimeSystem::UTC;
  // Folding a TAI instant that has a UTC reading cannot fail.
  const ModifiedJulianDate utc = in_leap_second ? held->to_system(TimeSystem::UTC).value_or(*held) : *held;
  std::int32_t year = utc.to_calendar_components().year;
  const std::int64_t january_first = ModifiedJulianDate::from_year_doy(year, 1.0, TimeSystem::UTC).days();
  // One unit of the eighth decimal of a day is 864 000 ns.
  const std::string cut = fmt::format("{:03}.{:08}", utc.days() - january_first + 1, utc.nanoseconds() / 864'000);
  std::string day = fmt::format("{:012.8f}", utc.to_yydoy().second);
  // The last instants of a day rounded up to the next midnight would be written after an
  // inserted second that ends the day: they are cut too.
  const auto ends_with_leap_second = [&] {
    auto leap = utc_leap_second_instant(utc.days(), 0);
    return leap && leap->has_value();
  };
  if (in_leap_second || (day.compare(0, 3, cut, 0, 3) != 0 && ends_with_leap_second())) day = cut;
  const std::int64_t year_days =
      ModifiedJulianDate::from_year_doy(year + 1, 1.0, TimeSystem::UTC).days() - january_first;
  if (day == fmt::format("{:03}.00000000", year_days + 1)) {
    ++year;
    day = "001.00000000";
  }
  if (year < FIRST_TWO_DIGIT_YEAR || year > LAST_TWO_DIGIT_YEAR) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("TLE epoch must fall in the years {} to {} that a two-digit year names, got {}",
                    FIRST_TWO_DIGIT_YEAR, LAST_TWO_DIGIT_YEAR, utc)));
  }
  return fmt::format("{:02}{}", year % 100, day);
}

constexpr std::string_view NOT_FINITE = "it is not a finite number";

// An element its columns cannot hold. Written anyway it would spill into the next field, or be
// read back as another number or not at all, so the writer names it instead of writing a line
// that does not read back as this element set. `name` is the reader's name of the field.
std::unexpected<Error> unwritable(std::string_view name, double value, std::string_view unit, std::string_view reason) {
  return std::unexpected(Error::invalid_argument(
      fmt::format("TLE {} {}{} cannot be written: {}", name, format_display(value), unit, reason)));
}

// The number a written field reads back as.
double written_value(std::string_view field) { return parse_double(trim_unicode(field)).value_or(NAN); }

// Any angle of the circle, wrapped into 0..360 degrees.
std::expected<std::string, Error> angle_field(double radians, std::string_view name) {
  double degrees = radians * RAD_TO_DEG;
  if (!std::isfinite(degrees)) return unwritable(name, degrees, " deg", NOT_FINITE);
  degrees = std::fmod(degrees, 360.0);
  if (degrees < 0.0) degrees += 360.0;
  return fmt::format("{:8.4f}", degrees);
}

// Not wrapped like the other angles (-5 degrees would be written 355): the reader takes 0 to
// 180 degrees as written, to four decimals.
std::expected<std::string, Error> inclination_field(double radians) {
  const double degrees = radians * RAD_TO_DEG;
  if (!std::isfinite(degrees)) return unwritable("inclination", degrees, " deg", NOT_FINITE);
  const std::string field = fmt::format("{:8.4f}", degrees);
  const double written = written_value(field);
  if (!(written >= 0.0 && written <= 180.0)) {
    return unwritable("inclination", degrees, " deg", "the reader takes 0 to 180 deg");
  }
  // A value a little below zero rounds to «-0.0000».
  return written == 0.0 ? fmt::format("{:8.4f}", 0.0) : field;
}

// Seven digits after an implied point and no sign: 1 and more would take an eighth column.
std::expected<std::string, Error> eccentricity_field(double eccentricity) {
  if (!std::isfinite(eccentricity)) return unwritable("eccentricity", eccentricity, "", NOT_FINITE);
  const double scaled = std::round(eccentricity * 10'000'000.0);
  if (!(scaled >= 0.0 && scaled <= 9'999'999.0)) {
    return unwritable("eccentricity", eccentricity, "", "its field holds 0 to 0.9999999");
  }
  return fmt::format("{:07}", static_cast<std::uint32_t>(scaled));
}

// Eleven columns with eight decimals: 100 rev/day and more push the revolution number into the
// checksum column, and a value that rounds to zero reads back as no orbit. The range is the one
// the reader takes, so that what is written reads back.
std::expected<std::string, Error> mean_motion_field(double rev_per_day) {
  if (!std::isfinite(rev_per_day)) return unwritable("mean motion", rev_per_day, " rev/day", NOT_FINITE);
  if (!tle_mean_motion_fits_field(rev_per_day)) {
    return unwritable("mean motion", rev_per_day, " rev/day", fmt::format("its field holds {}", TLE_MEAN_MOTION_RANGE));
  }
  return fmt::format("{:11.8f}", rev_per_day);
}

// The type-6 outgassing term in 8 columns with five decimals.
std::expected<std::string, Error> outgassing_field(double value) {
  if (!std::isfinite(value)) return unwritable("outgassing", value, "", NOT_FINITE);
  std::string field = fmt::format("{:8.5f}", value);
  if (field.size() != 8) return unwritable("outgassing", value, "", "its field holds -9.99999 to 99.99999");
  return field;
}

std::expected<void, Error> check_satellite_number(std::uint32_t number) {
  if (number == 0 || number >= 340'000) {
    return std::unexpected(Error::invalid_argument(fmt::format("NORAD ID must be > 0 and < 340000, got {}", number)));
  }
  return {};
}

}  // namespace

double power_of_ten(int n) {
  double result = 1.0;
  for (int k = 0; k < (n < 0 ? -n : n); ++k) result *= 10.0;
  return n < 0 ? 1.0 / result : result;
}

int tle_checksum(std::string_view columns) {
  int sum = 0;
  for (char c : columns) {
    if (c >= '0' && c <= '9') sum += c - '0';
    if (c == '-') sum += 1;
  }
  return sum % 10;
}

std::string tle_line_with_checksum(std::string line) {
  line.resize(cut_at_boundary(line, 68).size());
  line.resize(68, ' ');
  line += static_cast<char>('0' + tle_checksum(line));
  return line;
}

std::expected<std::string, Error> format_exponent_field(double value, std::string_view name) {
  static constexpr const char* ZERO = " 00000-0";
  if (!std::isfinite(value)) return unwritable(name, value, "", NOT_FINITE);
  if (value == 0.0) return ZERO;
  const char sign = value < 0.0 ? '-' : ' ';
  const double m = std::abs(value);
  int d = static_cast<int>(std::floor(std::log10(m))) + 1;
  double q = m / power_of_ten(d);
  double f = std::round(q * 100'000.0);
  if (f > 99'999.0) {
    // The mantissa rounded up to 1.0: one more power of ten.
    f = 10'000.0;
    d = static_cast<int>(std::floor(std::log10(m))) + 2;
    q = 0.1;
  }
  // Below 0.1e-9 the value rounds to zero in this field.
  if (d < -9) return ZERO;
  // One exponent digit: a larger value would be written as another (or as zero).
  if (d > 9 || !(q >= 0.0 && q < 1.0)) return unwritable(name, value, "", "its field holds magnitudes up to 999990000");
  return fmt::format("{}{:05}{}{}", sign, static_cast<int>(f), d < 0 ? '-' : '+', d < 0 ? -d : d);
}

std::expected<std::string, Error> format_mean_motion_dot_field(double value) {
  if (!std::isfinite(value)) return unwritable("mean motion dot", value, "", NOT_FINITE);
  std::string digits = fmt::format("{:.8f}", std::abs(value));
  if (!digits.empty() && digits.front() == '0') digits.erase(0, 1);
  std::string field = (value < 0.0 ? "-" : " ") + digits;
  if (field.size() == 10) return field;
  field = fmt::format("{:10.8f}", value);
  if (field.size() == 10) return field;
  return unwritable("mean motion dot", value, "", "its field holds -0.99999999 to 9.99999999");
}

#define NV_TRY_FIELD(var, expr)                                               \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  const std::string& var = *var##_result

std::expected<std::string, Error> TLE::format_line1() const {
  if (auto ok = check_satellite_number(satellite_number); !ok) return std::unexpected(ok.error());
  NV_TRY_FIELD(epoch, epoch_fields(mean_elements.epoch));
  std::expected<std::string, Error> first, second, drag;
  switch (ephemeris_type) {
    case 4:
      first = format_mean_motion_dot_field(force_terms.mean_motion_dot);
      second = format_exponent_field(force_terms.agom.value_or(0.0), "agom");
      drag = format_exponent_field(force_terms.b_term, "b term");
      break;
    case 6:
      first = format_exponent_field(force_terms.b_term, "b term");
      if (first) first->insert(0, "  ");
      second = outgassing_field(force_terms.mean_motion_dot_dot);
      drag = format_exponent_field(force_terms.agom.value_or(0.0), "agom");
      break;
    default:
      first = format_mean_motion_dot_field(force_terms.mean_motion_dot);
      second = format_exponent_field(force_terms.mean_motion_dot_dot, "mean motion dot dot");
      drag = format_exponent_field(force_terms.b_term, "b term");
      break;
  }
  for (const auto* field : {&first, &second, &drag}) {
    if (!*field) return std::unexpected(field->error());
  }
  // Each layout leaves one term out; a set holding it would read back without it.
  const auto [left_out, left_out_name] =
      ephemeris_type == 4   ? std::pair{force_terms.mean_motion_dot_dot, "mean motion dot dot"}
      : ephemeris_type == 6 ? std::pair{force_terms.mean_motion_dot, "mean motion dot"}
                            : std::pair{force_terms.agom.value_or(0.0), "agom"};
  if (left_out != 0.0) {
    return unwritable(left_out_name, left_out, "",
                      fmt::format("ephemeris type {} has no field for it", static_cast<int>(ephemeris_type)));
  }
  if (ephemeris_type > 9) return unwritable("ephemeris type", ephemeris_type, "", "its field holds one digit");
  // Five digits do not fit the four columns; blank is how the reader spells an unnumbered set,
  // so writing it blank keeps it through a round trip.
  const std::string element_set =
      element_set_number == UNNUMBERED_ELEMENT_SET ? std::string(4, ' ') : fmt::format("{:4}", element_set_number);
  static constexpr char CLASSIFICATION_LETTERS[] = {'U', 'C', 'S'};
  return tle_line_with_checksum(fmt::format("1 {}{} {} {} {} {} {} {} {}", satellite_number_field(satellite_number),
                                            CLASSIFICATION_LETTERS[enum_code(classification)],
                                            designator_field(international_designator), epoch, *first, *second, *drag,
                                            ephemeris_type, element_set));
}

std::expected<std::string, Error> TLE::format_line2() const {
  if (auto ok = check_satellite_number(satellite_number); !ok) return std::unexpected(ok.error());
  const KeplerianElements& e = mean_elements.elements;
  NV_TRY_FIELD(inclination, inclination_field(e.inclination));
  NV_TRY_FIELD(ascending_node, angle_field(e.ascending_node, "ascending node"));
  NV_TRY_FIELD(eccentricity, eccentricity_field(e.eccentricity));
  NV_TRY_FIELD(argument_of_periapsis, angle_field(e.argument_of_periapsis, "argument of periapsis"));
  NV_TRY_FIELD(mean_anomaly, angle_field(e.mean_anomaly, "mean anomaly"));
  NV_TRY_FIELD(mean_motion, mean_motion_field(this->mean_motion()));
  return tle_line_with_checksum(fmt::format("2 {} {} {} {} {} {} {}{:5}", satellite_number_field(satellite_number),
                                            inclination, ascending_node, eccentricity, argument_of_periapsis,
                                            mean_anomaly, mean_motion, revolution_number));
}

#undef NV_TRY_FIELD

}  // namespace nv
