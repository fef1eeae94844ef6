// ISO 8601 text, calendar components and floating day counts of epochs.
#include <cmath>
#include <limits>
#include <vector>

#include "core/parse.hpp"
#include "time/leap_second.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {
namespace {

using i128 = __int128;

// The double equals MAX_EPOCH_DAYS exactly, being far below 2^53, so the range tests in from_float
// lose nothing to rounding.
constexpr double MAX_EPOCH_DAYS_F = 106'751'991'167'300.0;

// A cast of a double outside the 32-bit range is undefined, so both ends are clamped first. This
// matters for far epochs: at MAX_EPOCH_DAYS the year is near 2.9e11. The value must not be NaN,
// which would pass both tests.
std::int32_t saturate_i32(double value) {
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// MJD of 1 January of a Gregorian year.
std::int64_t january_first_mjd(std::int32_t year) {
  // The day-number formula of from_calendar_components with month 1 and day 1 filled in: January
  // counts as month 10 of a March-based year that began the year before, hence 4799 rather than
  // 4800. For 2000, y = 6799 and the result is 51544.
  const std::int64_t y = static_cast<std::int64_t>(year) + 4799;
  return 365 * y + y / 4 - y / 100 + y / 400 - 31738 - 2400001;
}

// Holds only the date part; the time of day is split off separately from the nanoseconds.
struct Date {
  std::int32_t year, month, day;
};

// Gregorian from JDN 2 299 161 (1582-10-15) on, Julian before; every rounding a floor.
Date decompose_days(std::int64_t days) {
  // The two halves add up to the day number at noon of this MJD day, for example 51544 gives
  // 2451545.
  const double z = std::floor(static_cast<double>(days) + 2400000.5 + 0.5);
  double a = z;
  if (z >= 2299161.0) {
    // Puts back the century days the Gregorian calendar dropped, so that the steps below can work
    // with Julian years of 365.25 days. For 2451545, alpha is 15 and a becomes 2451558.
    const double alpha = std::floor((z - 1867216.25) / 36524.25);
    a = z + 1.0 + alpha - std::floor(alpha / 4.0);
  }
  const double b = a + 1524.0;
  // From here years start in March, which puts the leap day last. For 2451545, b = 2453082, k =
  // 6715, d = 2452653 and e = 14, leaving day 429 - 428 = 1.
  const double k = std::floor((b - 122.1) / 365.25);
  const double d = std::floor(365.25 * k);
  const double e = std::floor((b - d) / 30.6001);
  const double day = b - d - std::floor(30.6001 * e);
  // e runs from 4 for March to 15 for February, so 14 and 15 are January and February. They belong
  // to the next calendar year, which the smaller offset 4715 supplies: k = 6715 gives 2000.
  const double month = e < 14.0 ? e - 1.0 : e - 13.0;
  const double year = month > 2.0 ? k - 4716.0 : k - 4715.0;
  return Date{saturate_i32(year), saturate_i32(month), saturate_i32(day)};
}

// Days of a month of the proleptic Gregorian calendar, as the text reader composes dates.
std::int32_t days_in_month(std::int32_t year, std::int32_t month) {
  // The month indexes this table directly and must be 1 to 12; read_iso_fields tests the month
  // before it calls here.
  static constexpr std::int32_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : lengths[month - 1];
}

// A floating day count plus whole days: the whole days are added after the floating count is
// split (added before, they would round its fraction to the sum's coarser resolution). NaN and
// saturated counts come out as the floating form alone gives them.
ModifiedJulianDate from_float_after(std::int64_t base_days, double days, TimeSystem time_system) {
  const ModifiedJulianDate split = ModifiedJulianDate::from_float(days, time_system);
  // Adding the base here would move these results: with a base of 33281, NaN would give MJD 33281
  // instead of 0, and negative infinity would land 33281 days above the smallest epoch.
  if (std::isnan(days) || split == ModifiedJulianDate::max(time_system) ||
      split == ModifiedJulianDate::min(time_system))
    return split;
  return split.add_span(TimeSpan{base_days, 0});
}

// Keeps empty pieces, so the result has at least one element and element 0 can be read without a
// test. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Bytes of the form 10xxxxxx continue a character, so a cut in front of one would split it. The
// end of the text counts as a boundary.
bool is_utf8_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Reads the fields strictly and checks their ranges, where from_calendar_components would carry:
// hour 24 or 30 February is refused here. Works on a copy because the separator may have to be
// rewritten.
std::optional<CalendarComponents> read_iso_fields(std::string_view input) {
  std::string text(input);
  // A blank may stand for the T only when the text has no T at all. Every blank is replaced, so a
  // second one yields a third piece and the text is refused.
  if (text.find('T') == std::string::npos) {
    for (char& c : text) {
      if (c == ' ') c = 'T';
    }
  }
  const auto date_time = split(text, 'T');
  if (date_time.size() != 2) return std::nullopt;
  const auto date = split(date_time[0], '-');
  // A minus sign before the year also splits, giving four pieces, so negative years are refused.
  if (date.size() != 3) return std::nullopt;
  const auto year = parse_i32(date[0]);
  const auto month = parse_i32(date[1]);
  const auto day = parse_i32(date[2]);
  if (!year || !month || !day) return std::nullopt;
  const auto time = split(date_time[1], ':');
  if (time.size() != 3) return std::nullopt;
  const auto hour = parse_i64(time[0]);
  const auto minute = parse_i64(time[1]);
  if (!hour || !minute) return std::nullopt;
  const auto seconds = split(time[2], '.');
  const auto second = parse_i64(seconds[0]);
  if (!second) return std::nullopt;
  std::int64_t nanosecond = 0;
  if (seconds.size() >= 2) {
    std::string fraction(seconds[1]);
    // Scales the fraction to nanoseconds by its digit count: "5" becomes "500000000", and an empty
    // fraction becomes nine zeros.
    if (fraction.size() < 9) {
      fraction.append(9 - fraction.size(), '0');
    } else if (fraction.size() > 9) {
      // Digits past the ninth are cut off, not rounded: "1234567899" reads as 123456789. The cut
      // must not fall inside a multi-byte character.
      if (!is_utf8_boundary(fraction, 9)) return std::nullopt;
      fraction.resize(9);
    }
    const auto value = parse_i64(fraction);
    if (!value) return std::nullopt;
    nanosecond = *value;
  }
  // The month test has to come before days_in_month, which relies on it. Second 60 passes at any
  // time of day here; parse_iso decides whether it names a real leap second.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour < 0 || *hour > 23 ||
      *minute < 0 || *minute > 59 || *second < 0 || *second > 60) {
    return std::nullopt;
  }
  return CalendarComponents{*year, *month, *day, *hour, *minute, *second, nanosecond};
}

}  // namespace

// ---- calendar -----------------------------------------------------------------------------

ModifiedJulianDate ModifiedJulianDate::from_calendar_components(const CalendarComponents& c, TimeSystem time_system) {
  // Moves January and February to the end of the preceding year, so that m counts from March = 0.
  // For 2000-01-01: a = 1, y = 6799, m = 10, (153 * 10 + 2) / 5 = 306, jdn = 2451545 and mjd =
  // 51544.
  const std::int64_t a = (14 - static_cast<std::int64_t>(c.month)) / 12;
  const std::int64_t y = static_cast<std::int64_t>(c.year) + 4800 - a;
  const std::int64_t m = static_cast<std::int64_t>(c.month) + 12 * a - 3;
  const std::int64_t jdn =
      static_cast<std::int64_t>(c.day) + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
  const std::int64_t mjd = jdn - 2400001;
  // Summed in 128 bits because the 64-bit hour and minute fields may hold any value, and their
  // products would overflow.
  const i128 t = static_cast<i128>(c.hour) * 3'600'000'000'000 + static_cast<i128>(c.minute) * 60'000'000'000 +
                 static_cast<i128>(c.second) * 1'000'000'000 + c.nanosecond;
  i128 q = t / NANOSECONDS_PER_DAY;
  i128 r = t % NANOSECONDS_PER_DAY;
  // Division truncates toward zero, so a negative time borrows a day: hour -1 gives q = -1 and r =
  // 23 hours.
  if (r < 0) {
    r += NANOSECONDS_PER_DAY;
    --q;
  }
  const i128 d = static_cast<i128>(mjd) + q;
  if (d > MAX_EPOCH_DAYS) return max(time_system);
  if (d < -MAX_EPOCH_DAYS) return min(time_system);
  // The fourth argument only selects the private constructor that stores its values unchecked; the
  // steps above have already brought both into range.
  return ModifiedJulianDate(static_cast<std::int64_t>(d), static_cast<std::int64_t>(r), time_system, 0);
}

// Not the inverse of from_calendar_components before 1582-10-15: MJD -100841 reads as 4 October
// 1582 (Julian), which composes to MJD -100851. Second 60 cannot come out, since a day holds
// exactly 86 400 seconds.
CalendarComponents ModifiedJulianDate::to_calendar_components() const {
  const Date date = decompose_days(days_);
  const std::int64_t n = nanoseconds_;
  return CalendarComponents{
      .year = date.year,
      .month = date.month,
      .day = date.day,
      .hour = n / 3'600'000'000'000,
      .minute = (n % 3'600'000'000'000) / 60'000'000'000,
      .second = (n % 60'000'000'000) / 1'000'000'000,
      .nanosecond = n % 1'000'000'000,
  };
}

// ---- text ---------------------------------------------------------------------------------

std::string iso_text(const CalendarComponents& c, TimeSystem time_system) {
  // Fields are printed as given, so second 60 appears when the caller passes it. The widths are
  // minimums; a longer year is written in full.
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}", c.year, c.month, c.day, c.hour, c.minute,
                                 c.second, c.nanosecond);
  if (time_system == TimeSystem::UTC) {
    text += 'Z';
  } else {
    text += ' ';
    text += time_system_name(time_system);
  }
  return text;
}

std::string ModifiedJulianDate::to_iso() const { return iso_text(to_calendar_components(), time_system_); }

std::expected<ModifiedJulianDate, ReferenceDataError> ModifiedJulianDate::parse_iso(std::string_view text,
                                                                                    TimeSystem time_system,
                                                                                    std::string_view report) {
  // Errors carry `report`, not `text`, so a caller that stripped a suffix can still show the whole
  // input.
  const auto invalid = [&] {
    return std::unexpected(ReferenceDataError::InvalidISOFormat{.input = std::string(report)});
  };
  const auto fields = read_iso_fields(text);
  if (!fields) return invalid();
  if (fields->second != 60) return from_calendar_components(*fields, time_system);
  // Second 60 exists only as a UTC leap second, the last second of a day that ends with one;
  // read as the next minute it would name another instant.
  if (time_system != TimeSystem::UTC || fields->hour != 23 || fields->minute != 59) return invalid();
  // Only the date is composed. With 23:59:60 included, the time would carry and give the following
  // day.
  const std::int64_t day =
      from_calendar_components(CalendarComponents{fields->year, fields->month, fields->day, 0, 0, 0, 0}, time_system)
          .days();
  // Three outcomes: a table error is passed on, an empty result means no such leap second and is a
  // format error, and otherwise the instant is returned. It is tagged TAI although UTC was asked
  // for, so callers must not assume the result's system.
  auto leap = utc_leap_second_instant(day, fields->nanosecond);
  if (!leap) return std::unexpected(std::move(leap.error()));
  if (!*leap) return invalid();
  return **leap;
}

std::expected<ModifiedJulianDate, ReferenceDataError> ModifiedJulianDate::from_string_with_suffix(
    std::string_view text) {
  // `trimmed` stays whole for the error report, while `body` loses its suffix before parsing.
  const std::string_view trimmed = trim_unicode(text);
  std::string_view body = trimmed;
  TimeSystem system = TimeSystem::UTC;
  // The suffix must be gone before the fields are read: the T in " TAI" would be taken for the
  // date separator. The blank belongs to each suffix, so none is left behind in the body.
  static constexpr std::pair<std::string_view, TimeSystem> suffixes[] = {
      {" UTC", TimeSystem::UTC}, {" TAI", TimeSystem::TAI}, {" TT", TimeSystem::TT},
      {" UT1", TimeSystem::UT1}, {" TDB", TimeSystem::TDB}, {" GPS", TimeSystem::GPS}};
  if (body.ends_with('Z')) {
    body.remove_suffix(1);
  } else {
    for (const auto& [suffix, suffix_system] : suffixes) {
      if (body.ends_with(suffix)) {
        body.remove_suffix(suffix.size());
        system = suffix_system;
        break;
      }
    }
  }
  return parse_iso(body, system, trimmed);
}

// ---- floating forms -----------------------------------------------------------------------

ModifiedJulianDate ModifiedJulianDate::from_float(double mjd, TimeSystem time_system) {
  if (std::isnan(mjd)) return ModifiedJulianDate(0, 0, time_system, 0);
  // Floor keeps the fraction non-negative: -0.25 splits into day -1 and 0.75 of a day.
  const double e = std::floor(mjd);
  if (e > MAX_EPOCH_DAYS_F) return max(time_system);
  if (e < -MAX_EPOCH_DAYS_F) return min(time_system);
  const auto f = static_cast<std::int64_t>(std::round((mjd - e) * static_cast<double>(NANOSECONDS_PER_DAY)));
  // The fraction can round up to a full day: for -1e-20 the floor is -1 and the difference rounds
  // to 1.0, so the day carries to 0 and the nanoseconds wrap to 0.
  std::int64_t days = static_cast<std::int64_t>(e) + (f >= NANOSECONDS_PER_DAY ? 1 : 0);
  if (days > MAX_EPOCH_DAYS) days = MAX_EPOCH_DAYS;
  return ModifiedJulianDate(days, f % NANOSECONDS_PER_DAY, time_system, 0);
}

ModifiedJulianDate ModifiedJulianDate::from_saal_ds50(double ds50, TimeSystem time_system) {
  // Day count 1.0 gives MJD 33282, 1950-01-01.
  return from_float_after(33281, ds50, time_system);
}

ModifiedJulianDate ModifiedJulianDate::from_gps_seconds(double gps_seconds) {
  constexpr std::int64_t GPS_EPOCH_MJD = 44244;
  if (std::isnan(gps_seconds)) return from_float(gps_seconds, TimeSystem::GPS);
  // Whole seconds and the fraction are taken apart before any rounding (both exact in binary),
  // so a whole count of seconds stays whole; one floating day count would be some hundred
  // nanoseconds off today.
  constexpr double limit = 0x1p100;
  // Far beyond the epoch range already, and low enough that the cast to 128 bits below stays
  // defined.
  if (gps_seconds >= limit) return max(TimeSystem::GPS);
  if (gps_seconds <= -limit) return min(TimeSystem::GPS);
  const double whole = std::floor(gps_seconds);
  const auto fraction_ns = static_cast<std::int64_t>(std::round((gps_seconds - whole) * 1e9));
  const auto seconds = static_cast<i128>(whole);
  const i128 nanoseconds = (seconds % 86400) * 1'000'000'000 + fraction_ns;
  const i128 days = seconds / 86400 + GPS_EPOCH_MJD;
  // The remainder of negative seconds is negative, so this is a floor division. For -0.5 s: whole
  // = -1, the fraction is 5e8 ns, the sum -5e8 and q = -1, giving MJD 44243 at 86 399.5 s.
  const i128 q = nanoseconds >= 0 ? nanoseconds / NANOSECONDS_PER_DAY
                                  : -((-nanoseconds + NANOSECONDS_PER_DAY - 1) / NANOSECONDS_PER_DAY);
  const i128 d = days + q;
  if (d > MAX_EPOCH_DAYS) return max(TimeSystem::GPS);
  if (d < -MAX_EPOCH_DAYS) return min(TimeSystem::GPS);
  return ModifiedJulianDate(static_cast<std::int64_t>(d),
                            static_cast<std::int64_t>(nanoseconds - q * NANOSECONDS_PER_DAY), TimeSystem::GPS, 0);
}

ModifiedJulianDate ModifiedJulianDate::from_year_doy(std::int32_t year, double day_of_year, TimeSystem time_system) {
  // Passes through one double, which near today's dates resolves about 0.6 microseconds. Year 2000
  // with day 1.5 gives 51544.5.
  return from_float((day_of_year - 1.0) + static_cast<double>(january_first_mjd(year)), time_system);
}

// Near today's dates the sum resolves about 0.6 microseconds, so the nanoseconds do not survive a
// round trip through from_float.
double ModifiedJulianDate::as_mjd() const {
  return static_cast<double>(nanoseconds_) / static_cast<double>(NANOSECONDS_PER_DAY) + static_cast<double>(days_);
}

// Coarser than as_mjd: at this size a double resolves about 40 microseconds.
double ModifiedJulianDate::as_julian_date() const { return as_mjd() + 2400000.5; }

double ModifiedJulianDate::as_julian_centuries_past_j2000() const { return (as_mjd() - 51544.5) / 36525.0; }

std::pair<std::int32_t, double> ModifiedJulianDate::to_yydoy() const {
  const std::int32_t year = decompose_days(days_).year;
  // The remainder of a negative year is negative; adding 100 brings it into 0 to 99, so year -1
  // gives 99.
  const std::int32_t yy = ((year % 100) + 100) % 100;
  // The days are subtracted as integers first, so the sum stays small and keeps more of the
  // fraction than as_mjd does.
  const double doy = static_cast<double>(nanoseconds_) / static_cast<double>(NANOSECONDS_PER_DAY) +
                     static_cast<double>(days_ - january_first_mjd(year) + 1);
  return {yy, doy};
}

std::expected<std::pair<double, double>, ReferenceDataError> ModifiedJulianDate::day_of_year_and_local_solar_time(
    double longitude_deg) const {
  const auto utc = to_system(TimeSystem::UTC);
  if (!utc) return std::unexpected(utc.error());
  const double doy = utc->to_yydoy().second;
  // The sun moves 15 degrees an hour. fmod keeps the sign of its argument, so western longitudes
  // may need a day added: -90 degrees at 03:00 UTC gives -3, then 21 hours.
  double lst = std::fmod(
      longitude_deg / 15.0 + static_cast<double>(utc->nanoseconds_) * 24.0 / static_cast<double>(NANOSECONDS_PER_DAY),
      24.0);
  if (lst < 0.0) lst += 24.0;
  return std::pair{doy, lst};
}

}  // namespace nv
