// The table row readers as the body validation uses them: each reads one line (or one CSV
// row under its header) with the reader that builds the in-memory table and looks it up the
// way the table would, returning the reader's error text on failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nv::data::detail {

// Reads a finals line and interpolates the one-line table at the line's own MJD.
std::optional<std::string> check_finals_row(bool iau1980, std::string_view line, double mjd);

// Reads a tai-utc.dat line and computes TAI-UTC at `mjd` from the rows read.
std::optional<std::string> check_leap_seconds_row(std::string_view line, double mjd);

// Reads "header\nrow\n" as a space-weather text.
std::optional<std::string> check_space_weather_row(std::string_view header, std::string_view row);

enum class SolarRow { Loaded, Empty };
struct SolarRowCheck {
  std::optional<std::string> error;
  SolarRow row = SolarRow::Loaded;
};
// Reads one SOLFSMY (dtc false) or DTC (dtc true) line.
SolarRowCheck check_solar_row(bool dtc, std::string_view line);

}  // namespace nv::data::detail
