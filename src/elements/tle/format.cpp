#include "elements/tle/format.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "elements/tle/tle.hpp"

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

std::string designator_field(const std::string& designator) {
  if (is_blank(designator)) return "99999A  ";
  return fmt::format("{:<8}", cut_at_boundary(designator, 8));
}

// Two-digit year and the 12-column day of year with eight decimals. A day that rounds up to
// the end of its year is written as day 1 of the next, which is where a reader puts it.
std::expected<std::string, Error> epoch_fields(const ModifiedJulianDate& epoch) {
  std::int32_t year = epoch.to_calendar_components().year;
  std::string day = fmt::format("{:012.8f}", epoch.to_yydoy().second);
  const std::int64_t year_days = ModifiedJulianDate::from_year_doy(year + 1, 1.0, epoch.time_system()).days() -
                                 ModifiedJulianDate::from_year_doy(year, 1.0, epoch.time_system()).days();
  if (day == fmt::format("{:03}.00000000", year_days + 1)) {
    ++year;
    day = "001.00000000";
  }
  if (year < FIRST_TWO_DIGIT_YEAR || year > LAST_TWO_DIGIT_YEAR) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("TLE epoch must fall in the years {} to {} that a two-digit year names, got {}",
                    FIRST_TWO_DIGIT_YEAR, LAST_TWO_DIGIT_YEAR, epoch)));
  }
  return fmt::format("{:02}{}", year % 100, day);
}

std::string angle_field(double radians) {
  double degrees = std::fmod(radians * RAD_TO_DEG, 360.0);
  if (degrees < 0.0) degrees += 360.0;
  return fmt::format("{:8.4f}", degrees);
}

std::string eccentricity_field(double eccentricity) {
  const double scaled = std::round(eccentricity * 10'000'000.0);
  std::uint64_t digits = 0;
  if (scaled >= 18446744073709551616.0) {
    digits = std::numeric_limits<std::uint64_t>::max();
  } else if (scaled > 0.0) {
    digits = static_cast<std::uint64_t>(scaled);
  }
  return fmt::format("{:07}", digits);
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

std::string format_exponent_field(double value) {
  static constexpr const char* ZERO = " 00000-0";
  if (value == 0.0 || !std::isfinite(value)) return ZERO;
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
  if (!(q >= 0.0 && q < 1.0) || d < -9 || d > 9) return ZERO;
  return fmt::format("{}{:05}{}{}", sign, static_cast<int>(f), d < 0 ? '-' : '+', d < 0 ? -d : d);
}

std::string format_mean_motion_dot_field(double value) {
  std::string digits = fmt::format("{:.8f}", std::abs(value));
  if (!digits.empty() && digits.front() == '0') digits.erase(0, 1);
  std::string field = (value < 0.0 ? "-" : " ") + digits;
  if (field.size() == 10) return field;
  return fmt::format("{:10.8f}", value);
}

std::expected<std::string, Error> TLE::format_line1() const {
  if (auto ok = check_satellite_number(satellite_number); !ok) return std::unexpected(ok.error());
  const auto epoch = epoch_fields(mean_elements.epoch);
  if (!epoch) return std::unexpected(epoch.error());
  std::string first, second, drag;
  switch (ephemeris_type) {
    case 4:
      first = format_mean_motion_dot_field(force_terms.mean_motion_dot);
      second = format_exponent_field(force_terms.agom.value_or(0.0));
      drag = format_exponent_field(force_terms.b_term);
      break;
    case 6:
      first = "  " + format_exponent_field(force_terms.b_term);
      second = fmt::format("{:8.5f}", force_terms.mean_motion_dot_dot);
      drag = format_exponent_field(force_terms.agom.value_or(0.0));
      break;
    default:
      first = format_mean_motion_dot_field(force_terms.mean_motion_dot);
      second = format_exponent_field(force_terms.mean_motion_dot_dot);
      drag = format_exponent_field(force_terms.b_term);
      break;
  }
  // Five digits do not fit the four columns; blank is how the reader spells an unnumbered set,
  // so writing it blank keeps it through a round trip.
  const std::string element_set =
      element_set_number == UNNUMBERED_ELEMENT_SET ? std::string(4, ' ') : fmt::format("{:4}", element_set_number);
  static constexpr char CLASSIFICATION_LETTERS[] = {'U', 'C', 'S'};
  return tle_line_with_checksum(fmt::format("1 {}{} {} {} {} {} {} {} {}", satellite_number_field(satellite_number),
                                            CLASSIFICATION_LETTERS[enum_code(classification)],
                                            designator_field(international_designator), *epoch, first, second, drag,
                                            ephemeris_type, element_set));
}

std::expected<std::string, Error> TLE::format_line2() const {
  if (auto ok = check_satellite_number(satellite_number); !ok) return std::unexpected(ok.error());
  const KeplerianElements& e = mean_elements.elements;
  return tle_line_with_checksum(
      fmt::format("2 {} {} {} {} {} {} {:11.8f}{:5}", satellite_number_field(satellite_number),
                  angle_field(e.inclination), angle_field(e.ascending_node), eccentricity_field(e.eccentricity),
                  angle_field(e.argument_of_periapsis), angle_field(e.mean_anomaly), mean_motion(), revolution_number));
}

}  // namespace nv
