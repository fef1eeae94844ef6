/*
 * Tests single table rows by running them through the parsers and lookups of the eop code, so a
 * row is accepted or refused by the same code that reads whole tables. Each check builds a
 * throwaway table from its one row and hands back the error text, or nothing when the row can be
 * used.
 */
#include "data/detail/row_readers.hpp"

#include <string>

#include "eop/finals.hpp"
#include "eop/leap_seconds.hpp"
#include "eop/solar_indices.hpp"
#include "eop/space_weather.hpp"

namespace nv::data::detail {

std::optional<std::string> check_finals_row(bool iau1980, std::string_view line, double mjd) {
  if (iau1980) {
    auto table = eop::parse_finals_1980_text(line);
    if (!table) return table.error().to_string();
    if (auto v = eop::finals_1980_interpolate(*table, eop::UtcDay::from_mjd(mjd), false); !v)
      return v.error().to_string();
  } else {
    auto table = eop::parse_finals_2000_text(line);
    if (!table) return table.error().to_string();
    if (auto v = eop::finals_2000_interpolate(*table, eop::UtcDay::from_mjd(mjd), false); !v)
      return v.error().to_string();
  }
  return std::nullopt;
}

std::optional<std::string> check_leap_seconds_row(std::string_view line, double mjd) {
  // The parser returns a table and no error to test, so a line that gives no usable entry can show
  // only in the offset lookup below.
  auto table = eop::parse_leap_seconds_text(line);
  if (auto offset = eop::leap_seconds_offset_ns(table.entries, eop::UtcDay::from_mjd(mjd)); !offset)
    return offset.error().to_string();
  return std::nullopt;
}

std::optional<std::string> check_space_weather_row(std::string_view header, std::string_view row) {
  std::string text;
  // The 2 makes room for the two line feeds.
  text.reserve(header.size() + row.size() + 2);
  text.append(header).append("\n").append(row).append("\n");
  if (auto table = eop::parse_space_weather_text(text); !table) return table.error().to_string();
  return std::nullopt;
}

// A failed parse leaves row at its default Loaded, so look at error before row. A line that parses
// but yields no rows is Empty, which is not an error.
SolarRowCheck check_solar_row(bool dtc, std::string_view line) {
  SolarRowCheck check;
  if (dtc) {
    auto table = eop::parse_dtc_text(line);
    if (!table)
      check.error = table.error().to_string();
    else if (table->rows.empty())
      check.row = SolarRow::Empty;
  } else {
    auto table = eop::parse_solar_indices_text(line);
    if (!table)
      check.error = table.error().to_string();
    else if (table->rows.empty())
      check.row = SolarRow::Empty;
  }
  return check;
}

}  // namespace nv::data::detail
