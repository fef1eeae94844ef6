// Epochs and spans as whole days plus integer nanoseconds.
//
// A ModifiedJulianDate is a whole number of MJD days (MJD 0 = 1858-11-17T00:00:00 of its own
// time system) plus the nanoseconds into that day, tagged with the time system they are
// counted in. Every value that leaves a constructor, a conversion or an arithmetic operation
// holds 0 <= nanoseconds < NANOSECONDS_PER_DAY and |days| <= MAX_EPOCH_DAYS; anything beyond
// saturates to the largest or smallest epoch. Arithmetic never fails on numbers: NaN becomes
// zero, overflow saturates, floating values round to whole nanoseconds, halves away from zero.
//
// Comparison is field by field (days, nanoseconds, time-system value) without conversion:
// the same instant in two time systems is two unequal epochs. Convert first (to_system) to
// order epochs of mixed systems.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "core/reference_data_error.hpp"
#include "core/time_system.hpp"

namespace nv {

inline constexpr std::int64_t NANOSECONDS_PER_DAY = 86'400'000'000'000;
// Largest magnitude of a day count: whole part of (2^63 - 1) / 86 400.
inline constexpr std::int64_t MAX_EPOCH_DAYS = 106'751'991'167'300;

// A signed duration. Spans made by arithmetic or from_* are normalised like epochs
// (0 <= nanoseconds < one day; minus one nanosecond is days -1, nanoseconds 86 399 999 999 999),
// but a span built field by field may hold any pair; every reader copes with that.
struct TimeSpan {
  std::int64_t days = 0;
  std::int64_t nanoseconds = 0;

  // NaN gives (0, 0); values beyond the epoch range saturate.
  static TimeSpan from_seconds(double seconds);
  static TimeSpan from_minutes(double minutes);
  static TimeSpan from_hours(double hours);
  static TimeSpan from_days(double days);

  // nanoseconds / 1e9 + days * 86 400 (the product saturating in 64 bits).
  double in_seconds() const;
  double in_minutes() const;
  double in_hours() const;
  // nanoseconds / 86 400e9 + days.
  double in_days() const;
  double in_centuries() const;

  // "TimeSpan { days: 1, nanoseconds: 5 }"
  std::string debug_string() const;

  friend bool operator==(const TimeSpan&, const TimeSpan&) = default;
};

// Broken-down calendar date and time. Any values are accepted; composition carries excess
// time into the date (hour 24 is next midnight, 30 February is early March).
struct CalendarComponents {
  std::int32_t year = 0;
  std::int32_t month = 1;
  std::int32_t day = 1;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;  // 60 during a positive leap second
  std::int64_t nanosecond = 0;

  friend bool operator==(const CalendarComponents&, const CalendarComponents&) = default;
};

// Thrown by ModifiedJulianDate::operator- (and midpoint) when the right epoch cannot be
// converted into the left one's time system. Epochs of one system never throw. Code running
// on pool workers that may see mixed systems uses difference() instead.
class EpochSubtractionError : public std::exception {
 public:
  explicit EpochSubtractionError(const ReferenceDataError& error);
  const char* what() const noexcept override { return message_.c_str(); }
  const ReferenceDataError& error() const { return error_; }

 private:
  ReferenceDataError error_;
  std::string message_;
};

class ModifiedJulianDate {
 public:
  // (0, 0, UTC).
  constexpr ModifiedJulianDate() = default;
  // Normalised and saturated, like normalized().
  ModifiedJulianDate(std::int64_t days, std::int64_t nanoseconds, TimeSystem time_system);

  // A valid epoch from any pair of 64-bit integers: nanoseconds carry into the days (floor
  // division), days beyond +-MAX_EPOCH_DAYS saturate to the largest or smallest epoch.
  static ModifiedJulianDate normalized(std::int64_t days, std::int64_t nanoseconds, TimeSystem time_system);
  // The largest and smallest epochs of a system.
  static ModifiedJulianDate max(TimeSystem time_system);
  static ModifiedJulianDate min(TimeSystem time_system);

  constexpr std::int64_t days() const { return days_; }
  constexpr std::int64_t nanoseconds() const { return nanoseconds_; }
  constexpr TimeSystem time_system() const { return time_system_; }

  // ---- arithmetic -------------------------------------------------------------------------
  // Infallible; the result keeps this epoch's system. Only the day count saturates: the
  // nanoseconds keep the remainder.
  ModifiedJulianDate add_span(TimeSpan span) const;
  ModifiedJulianDate sub_span(TimeSpan span) const;
  // this - other, measured in this epoch's system (other is converted first). Fails only
  // when that conversion fails.
  std::expected<TimeSpan, ReferenceDataError> difference(const ModifiedJulianDate& other) const;
  // Halfway from this epoch to `other`, in this epoch's system; exact to the nanosecond for
  // spans up to about 104 days. Throws EpochSubtractionError like operator-.
  ModifiedJulianDate midpoint(const ModifiedJulianDate& other) const;

  friend ModifiedJulianDate operator+(const ModifiedJulianDate& epoch, TimeSpan span) { return epoch.add_span(span); }
  friend ModifiedJulianDate operator+(TimeSpan span, const ModifiedJulianDate& epoch) { return epoch.add_span(span); }
  friend ModifiedJulianDate operator-(const ModifiedJulianDate& epoch, TimeSpan span) { return epoch.sub_span(span); }
  // difference() for callers that expect a span; throws EpochSubtractionError when the
  // systems differ and the conversion fails.
  friend TimeSpan operator-(const ModifiedJulianDate& left, const ModifiedJulianDate& right);

  friend bool operator==(const ModifiedJulianDate&, const ModifiedJulianDate&) = default;
  friend auto operator<=>(const ModifiedJulianDate&, const ModifiedJulianDate&) = default;

  // ---- time-system conversion (TAI is the hub) ----------------------------------------------
  // Unchanged, touching no table, when already in `target`. Conversions involving UTC need the
  // leap-second table, those involving UT1 also the finals 2000A table (loaded on first use).
  std::expected<ModifiedJulianDate, ReferenceDataError> to_system(TimeSystem target) const;
  // Single steps; the receiver must be in the source system named (not checked).
  ModifiedJulianDate tt_to_tdb() const;
  ModifiedJulianDate tdb_to_tt() const;
  std::expected<ModifiedJulianDate, ReferenceDataError> tai_to_utc() const;
  std::expected<ModifiedJulianDate, ReferenceDataError> ut1_to_utc() const;

  // Greenwich mean sidereal angle (IAU 1982) in radians in [0, 2pi), from the UT1 epoch.
  std::expected<double, ReferenceDataError> greenwich_angle() const;

  // ---- text ---------------------------------------------------------------------------------
  // "2024-01-01T12:30:00.500000000Z" for UTC, "... TAI" (blank and name) otherwise.
  std::string to_iso() const;
  std::string to_string() const { return to_iso(); }
  // ModifiedJulianDate { days: 60000, nanoseconds: 0, time_system: TT }
  std::string debug_string() const;
  // Trimmed ISO 8601 text with an optional suffix ("Z", " UTC", " TAI", " TT", " UT1", " TDB",
  // " GPS"; none means UTC). Fails with InvalidISOFormat carrying the trimmed text.
  static std::expected<ModifiedJulianDate, ReferenceDataError> from_string_with_suffix(std::string_view text);
  // Date and time without suffix, tagged `time_system`; failures report `report`.
  static std::expected<ModifiedJulianDate, ReferenceDataError> parse_iso(std::string_view text, TimeSystem time_system,
                                                                         std::string_view report);

  // ---- calendar -----------------------------------------------------------------------------
  // Proleptic Gregorian composition; out-of-range fields carry over, saturating at the range.
  static ModifiedJulianDate from_calendar_components(const CalendarComponents& components, TimeSystem time_system);
  // Gregorian from 1582-10-15 on, Julian before; years saturate at the 32-bit bounds.
  CalendarComponents to_calendar_components() const;

  // ---- floating forms -----------------------------------------------------------------------
  // NaN gives MJD 0; huge values and infinities saturate.
  static ModifiedJulianDate from_float(double mjd, TimeSystem time_system);
  // Days since 1950-01-00.0 (1949-12-31T00:00:00).
  static ModifiedJulianDate from_saal_ds50(double ds50, TimeSystem time_system);
  // Continuous seconds since 1980-01-06T00:00:00 GPS; tagged GPS.
  static ModifiedJulianDate from_gps_seconds(double gps_seconds);
  // Day 1.0 is midnight starting 1 January (Gregorian), day 1.5 its noon.
  static ModifiedJulianDate from_year_doy(std::int32_t year, double day_of_year, TimeSystem time_system);
  // All in the epoch's own system.
  double as_mjd() const;
  double as_julian_date() const;
  double as_julian_centuries_past_j2000() const;
  // (two-digit year 0..99, fractional day of year starting at 1.0).
  std::pair<std::int32_t, double> to_yydoy() const;
  // (day of year, local solar time in hours) of the UTC epoch at an east longitude in degrees,
  // or the error of the conversion to UTC.
  std::expected<std::pair<double, double>, ReferenceDataError> day_of_year_and_local_solar_time(
      double longitude_deg) const;

  // SipHash-1-3 (zero key) of the little-endian days and nanoseconds; -1 becomes -2. The time
  // system is not hashed, so equal epochs hash equally.
  std::int64_t hash() const;

 private:
  constexpr ModifiedJulianDate(std::int64_t days, std::int64_t nanoseconds, TimeSystem time_system, int)
      : days_(days), nanoseconds_(nanoseconds), time_system_(time_system) {}

  std::int64_t days_ = 0;
  std::int64_t nanoseconds_ = 0;
  TimeSystem time_system_ = TimeSystem::UTC;
};

// TDB - TT in nanoseconds (unrounded) at a Julian date, geocentric observer.
double tdb_minus_tt_series_ns(double julian_date);

// JSON: {"days":60000,"nanoseconds":43200000000000,"time_system":"TAI"}. Reading accepts the
// object (members in any order, unknown members skipped) or a [days, nanoseconds, system]
// array, and normalises. nlohmann's from_json throws json::exception on malformed input;
// mjd_from_json reports the same problems as a message instead.
void to_json(nlohmann::json& json, const ModifiedJulianDate& epoch);
void from_json(const nlohmann::json& json, ModifiedJulianDate& epoch);
std::expected<ModifiedJulianDate, std::string> mjd_from_json(const nlohmann::json& json);
// A TimeSystem on its own is its name string; {"UTC":null} is read too.
void to_json(nlohmann::json& json, TimeSystem system);
void from_json(const nlohmann::json& json, TimeSystem& system);

}  // namespace nv

// fmt::format("{}", epoch) gives the ISO text.
template <>
struct fmt::formatter<nv::ModifiedJulianDate> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const nv::ModifiedJulianDate& epoch, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(epoch.to_iso(), ctx);
  }
};

template <>
struct std::hash<nv::ModifiedJulianDate> {
  std::size_t operator()(const nv::ModifiedJulianDate& epoch) const noexcept {
    return static_cast<std::size_t>(epoch.hash());
  }
};
