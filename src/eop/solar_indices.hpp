// The two optional JB2008 inputs: daily solar indices ("SOLFSMY.TXT": F10, S10, M10, Y10 and
// their 81-day centred averages) and hourly exospheric temperature corrections
// ("DTCFILE.TXT"), each indexed densely by day.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/reference_data_error.hpp"
#include "eop/daily_table.hpp"

namespace nv::eop {

inline constexpr std::string_view SOLAR_INDICES_FILE_NAME = "SOLFSMY.TXT";
inline constexpr std::string_view DTC_FILE_NAME = "DTCFILE.TXT";

// Solar flux units, as in the file.
struct SolarIndices {
  double F10 = 0.0;
  double F81c = 0.0;
  double S10 = 0.0;
  double S81c = 0.0;
  double M10 = 0.0;
  double M81c = 0.0;
  double Y10 = 0.0;
  double Y81c = 0.0;
  friend bool operator==(const SolarIndices&, const SolarIndices&) = default;
};

struct SolarIndexRow {
  std::int64_t mjd;
  SolarIndices indices;
};

// DTC in kelvin for 00, 01, ..., 23 UT of a day.
struct DtcRow {
  std::int64_t mjd;
  std::array<double, 24> dtc;
};

using SolarIndexTable = DailyTable<SolarIndexRow>;
using DtcTable = DailyTable<DtcRow>;

// ---- row parsers (also used to validate downloaded files) ----------------------------------
// Nothing for a skipped line (blank, "#" comment; for DTC also a first field other than
// "DTC"); otherwise the row or its error (UnableToParseSpaceWeatherLine "missing <field>: ...",
// UnableToParseSpaceWeatherFloat, UnableToParseSpaceWeatherDate for a year outside 1957..2100
// or a day of year outside 1..366).
std::expected<std::optional<SolarIndexRow>, ReferenceDataError> parse_solar_indices_line(std::string_view line);
std::expected<std::optional<DtcRow>, ReferenceDataError> parse_dtc_line(std::string_view line);

// Whole texts; the first bad row fails.
std::expected<SolarIndexTable, ReferenceDataError> parse_solar_indices_text(std::string_view text);
std::expected<DtcTable, ReferenceDataError> parse_dtc_text(std::string_view text);

// Process-wide tables from table_path(...), loaded on first use.
std::expected<const SolarIndexTable*, ReferenceDataError> load_solar_indices();
std::expected<const DtcTable*, ReferenceDataError> load_dtc_file();
std::optional<std::chrono::system_clock::time_point> solar_indices_loaded_at();
std::optional<std::chrono::system_clock::time_point> dtc_loaded_at();

// Lookups in a given table at a UTC MJD. Solar indices interpolate linearly between rows at
// any distance (base row up to 7 days back, next row up to 8 days ahead) and hold the last
// row after the table; DTC interpolates between hours and gives the last row's 00 UT value
// after the table.
std::expected<SolarIndices, ReferenceDataError> solar_indices_lookup(const SolarIndexTable& table, double utc_mjd);
std::expected<double, ReferenceDataError> dtc_lookup(const DtcTable& table, double utc_mjd);

// Load the process-wide table and look it up.
std::expected<SolarIndices, ReferenceDataError> solar_indices_at(double utc_mjd);
std::expected<double, ReferenceDataError> dtc_at(double utc_mjd);

}  // namespace nv::eop
