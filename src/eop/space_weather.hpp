// The daily space-weather table ("space-weather.csv", the Celestrak CSV layout): geomagnetic
// Ap/Kp and adjusted F10.7 per day, indexed densely by day.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/reference_data_error.hpp"
#include "eop/daily_table.hpp"

namespace nv::eop {

inline constexpr std::string_view SPACE_WEATHER_FILE_NAME = "space-weather.csv";
// Longest span of days a table may cover (first to last row). The published file spans about
// 70 years; the bound keeps a row with an absurd date from sizing the day index in billions.
inline constexpr std::int64_t MAX_TABLE_SPAN_DAYS = 400 * 366;

struct SpaceWeatherFields {
  double ap_avg = 0.0;  // daily mean Ap
  double ap1 = 0.0;     // 3-hourly Ap, 00-03 UT ... 21-24 UT
  double ap2 = 0.0;
  double ap3 = 0.0;
  double ap4 = 0.0;
  double ap5 = 0.0;
  double ap6 = 0.0;
  double ap7 = 0.0;
  double ap8 = 0.0;
  double f107 = 0.0;    // adjusted F10.7, solar flux units
  double f107a = 0.0;   // its 81-day centred average
  double kp_sum = 0.0;  // sum of the eight 3-hourly Kp, in the file's scale
  friend bool operator==(const SpaceWeatherFields&, const SpaceWeatherFields&) = default;

  // Ap of the 3-hour bin of a UTC hour (wrapped into [0, 24); NaN gives the first bin).
  double ap_for_utc_hour(double utc_hour) const;
};

struct SpaceWeatherRow {
  std::int64_t mjd;
  SpaceWeatherFields fields;
};

using SpaceWeatherTable = DailyTable<SpaceWeatherRow>;  // rows in file order, which ascends by day

// One data row (not the header). Errors: UnableToParseSpaceWeatherLine (fewer than 30
// fields), UnableToParseSpaceWeatherDate, UnableToParseSpaceWeatherFloat.
std::expected<SpaceWeatherRow, ReferenceDataError> parse_space_weather_row(std::string_view line);

// A whole CSV text held in memory (header line first). Malformed rows are skipped while at
// least one row parses. Rows must ascend by day (a row dated before its predecessor fails
// with UnableToParseSpaceWeatherRow naming it) and span at most MAX_TABLE_SPAN_DAYS.
std::expected<SpaceWeatherTable, ReferenceDataError> parse_space_weather_text(std::string_view text);

// The process-wide table from table_path("space-weather.csv"), loaded on first use.
std::expected<const SpaceWeatherTable*, ReferenceDataError> load_space_weather();
std::optional<std::chrono::system_clock::time_point> space_weather_loaded_at();

// Lookup at a UTC MJD: the row of the day (or up to 7 days back), linearly interpolated toward
// the next row when at most 7 days ahead. SpaceWeatherIndexOutOfBounds otherwise.
std::expected<SpaceWeatherFields, ReferenceDataError> space_weather_lookup(const SpaceWeatherTable& table,
                                                                           double utc_mjd);
// Loads the table and looks it up.
std::expected<SpaceWeatherFields, ReferenceDataError> space_weather_at(double utc_mjd);

}  // namespace nv::eop
