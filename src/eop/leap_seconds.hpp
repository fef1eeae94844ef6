// The TAI - UTC table ("tai-utc.dat"): one entry per change of TAI - UTC since 1961, with the
// linear drift of the years before 1972.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/reference_data_error.hpp"
#include "eop/utc_day.hpp"

namespace nv::eop {

inline constexpr std::string_view LEAP_SECONDS_FILE_NAME = "tai-utc.dat";

struct LeapSecondEntry {
  double start_mjd;       // first UTC day on which the entry applies
  double tai_minus_utc;   // seconds, at reference_mjd
  double reference_mjd;   // origin of the drift term
  double rate_s_per_day;  // drift of TAI - UTC
  friend bool operator==(const LeapSecondEntry&, const LeapSecondEntry&) = default;
};

// Entries by ascending start_mjd (the published file's order; a file out of order is sorted).
struct LeapSecondTable {
  std::vector<LeapSecondEntry> entries;
};

// One line of tai-utc.dat, for example
// " 1961 JAN  1 =JD 2437300.5  TAI-UTC=   1.4228180 S + (MJD - 37300.) X 0.001296 S".
// Fails with UnableToParseLeapSecondFloat naming "JD", "TAI-UTC", "MJD0" or "drift rate"; a
// value that reads as NaN or infinity counts as unreadable.
std::expected<LeapSecondEntry, ReferenceDataError> parse_leap_seconds_line(std::string_view line);

// A whole text: blank and unparsable lines are skipped, entries sorted by start; never fails.
LeapSecondTable parse_leap_seconds_text(std::string_view text);
// UnableToParseLeapSecondFloat (TAI-UTC, the value with the reason, the line) naming the first
// line (in date order) that gives a second, different TAI - UTC for a date already listed, or
// that steps from the line before it by other than one second since 1972 (a lost or doubled
// line); nothing for a consistent text.
std::optional<ReferenceDataError> inconsistent_leap_seconds_line(std::string_view text);

// The process-wide table, loaded from table_path("tai-utc.dat") on first use. Every skipped
// (unreadable) line gets a warning naming the file and the line (target
// "norvane::eop::leap_seconds"); a table with an inconsistent line is refused with the error
// of inconsistent_leap_seconds_line.
std::expected<const LeapSecondTable*, ReferenceDataError> load_leap_seconds();
std::optional<std::chrono::system_clock::time_point> leap_seconds_loaded_at();

// TAI - UTC in nanoseconds at a UTC instant, rounded half away from zero. The entry is chosen
// by the day (entries start at midnight), the drift of the years before 1972 uses the fraction.
// LeapSecondsNotLoaded for an empty table, LeapSecondsEntryNotFound before the first entry.
std::expected<std::int64_t, ReferenceDataError> leap_seconds_offset_ns(const std::vector<LeapSecondEntry>& entries,
                                                                       UtcDay utc);

}  // namespace nv::eop
