/*
 * Reads daily space weather from comma-separated text, fills absent values with substitutes, and
 * interpolates the rows at a UTC MJD. build_table serves both files and in-memory texts: it skips
 * and counts malformed rows, but refuses a text whose days run backwards or span too far. The
 * resulting table is indexed by day, which space_weather_lookup depends on; space_weather_at
 * applies that lookup to the process-wide table.
 */
#include "eop/space_weather.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "eop/detail/daily_index.hpp"
#include "eop/detail/table_cell.hpp"
#include "eop/detail/text_lines.hpp"
#include "log/log.hpp"

namespace nv::eop {
namespace {

using detail::quoted;
using detail::trim;

constexpr std::string_view LOG_TARGET = "norvane::eop::space_weather";
constexpr std::string_view IN_MEMORY = "<in-memory CSV>";
constexpr std::int64_t MAX_GAP_DAYS = 7;

// Empty fields are kept, so "a,,b" gives three and each column keeps its fixed number. Quotes have
// no special meaning, and an empty line gives one empty field.
std::vector<std::string_view> split_commas(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = line.find(',', start);
    if (at == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, at - start));
    start = at + 1;
  }
}

// Reads an optional numeric field: empty means absent.
std::expected<std::optional<double>, ReferenceDataError> optional_number(std::string_view field, std::string_view name,
                                                                         std::string_view line) {
  // The two layers differ: an empty optional means the field is blank and the caller picks a
  // substitute, while an error means it holds text that is not a finite number.
  const std::string_view text = trim(field);
  if (text.empty()) return std::optional<double>();
  if (auto value = detail::parse_finite(text)) return std::optional<double>(*value);
  return std::unexpected(ReferenceDataError::UnableToParseSpaceWeatherFloat{
      .float_name = std::string(name), .float_value = quoted(text), .line = quoted(line)});
}

ReferenceDataError out_of_bounds(const SpaceWeatherTable& table, double x) {
  return ReferenceDataError::SpaceWeatherIndexOutOfBounds{
      .mjd = x, .first_mjd = table.first_mjd, .last_mjd = table.last_mjd};
}

// Steps 4 to 6 of a load, for a file (`path` its text) or an in-memory text.
std::expected<SpaceWeatherTable, ReferenceDataError> build_table(std::string_view text, std::string_view path,
                                                                 bool from_file) {
  SpaceWeatherTable table;
  // This is capacity only, not a limit: 660 000 bytes reserve 3000 rows, and short texts get 2048.
  table.rows.reserve(std::max<std::size_t>(2048, text.size() / 220));
  std::optional<ReferenceDataError> first_skip;
  std::optional<ReferenceDataError> fatal;
  std::size_t skipped = 0;
  std::size_t line_number = 0;
  // Captures line_number by reference, so the error carries the number of the line being read at
  // the time of the call.
  const auto wrap = [&](std::string_view line) {
    return ReferenceDataError::UnableToParseSpaceWeatherRow{
        .path = std::string(path), .line_number = line_number, .line = quoted(line)};
  };
  detail::for_each_line(text, [&](std::string_view line) {
    ++line_number;
    if (line_number == 1 || trim(line).empty()) return true;
    auto row = parse_space_weather_row(line);
    if (!row) {
      ReferenceDataError wrapped = wrap(line);
      // The precise reason for a skip appears only in this debug message; the stored error holds
      // just the path, line number and text.
      NV_DEBUG(LOG_TARGET, "{} ({})", wrapped.to_string(), row.error().to_string());
      if (!first_skip) first_skip = std::move(wrapped);
      ++skipped;
      return true;
    }
    // The day index needs ascending days within a bounded span: a row dated before its
    // predecessor, or one that would stretch the table absurdly, refuses the file.
    if (!table.rows.empty() &&
        (row->mjd < table.rows.back().mjd || row->mjd - table.rows.front().mjd > MAX_TABLE_SPAN_DAYS)) {
      // A row with the same day as its predecessor passes, since only a strictly earlier one is
      // refused. Unlike a malformed row, this one discards the rows already read.
      fatal = wrap(line);
      return false;
    }
    table.rows.push_back(*row);
    return true;
  });
  if (fatal) return std::unexpected(std::move(*fatal));
  // Skipping is tolerated only if at least one row was read; otherwise the first skipped line
  // becomes the error. A text with no data lines at all gives an empty table without an error.
  if (skipped > 0 && table.rows.empty()) return std::unexpected(std::move(*first_skip));
  if (skipped > 0) {
    const std::size_t parsed = table.rows.size();
    if (from_file) {
      NV_WARN(LOG_TARGET,
              "space weather preload: {}/{} data rows parsed from {}, {} skipped (malformed); load continued", parsed,
              parsed + skipped, path, skipped);
    } else {
      NV_WARN(LOG_TARGET, "space weather parse: {}/{} data rows parsed, {} skipped (malformed)", parsed,
              parsed + skipped, skipped);
    }
  }
  detail::index_days(table);
  return table;
}

}  // namespace

double SpaceWeatherFields::ap_for_utc_hour(double utc_hour) const {
  // fmod keeps the sign of its argument, so -1 stays -1 and becomes 23 below, which falls in the
  // last three-hour bin.
  double h = std::fmod(utc_hour, 24.0);
  if (h < 0.0) h += 24.0;
  int bin = 0;
  // A tiny negative hour can round to exactly 24.0 when 24 is added, which would give bin 8; the
  // min keeps it at 7. NaN and infinite hours both arrive as NaN and use bin 0, because casting
  // NaN to int is undefined.
  if (!std::isnan(h)) bin = std::min(7, static_cast<int>(std::floor(h / 3.0)));
  const double ap[8] = {ap1, ap2, ap3, ap4, ap5, ap6, ap7, ap8};
  return ap[bin];
}

std::expected<SpaceWeatherRow, ReferenceDataError> parse_space_weather_row(std::string_view line) {
  const auto fields = split_commas(line);
  // The highest column read below is 29, so 30 fields are the minimum; further ones are ignored.
  if (fields.size() < 30) {
    return std::unexpected(ReferenceDataError::UnableToParseSpaceWeatherLine{.line = quoted(line)});
  }
  const auto date_error = [&] {
    return ReferenceDataError::UnableToParseSpaceWeatherDate{.date = quoted(fields[0]), .line = quoted(line)};
  };
  std::size_t dash1 = fields[0].find('-');
  // Without the check, npos + 1 would wrap to 0 and restart the search at the front. Exactly two
  // dashes are required, which also rules out a negative year.
  std::size_t dash2 = dash1 == std::string_view::npos ? dash1 : fields[0].find('-', dash1 + 1);
  if (dash2 == std::string_view::npos || fields[0].find('-', dash2 + 1) != std::string_view::npos) {
    return std::unexpected(date_error());
  }
  const auto year = detail::parse_i32(fields[0].substr(0, dash1));
  const auto month = detail::parse_i32(fields[0].substr(dash1 + 1, dash2 - dash1 - 1));
  const auto day = detail::parse_i32(fields[0].substr(dash2 + 1));
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) {
    return std::unexpected(date_error());
  }

  SpaceWeatherRow row{.mjd = detail::gregorian_mjd(*year, *month, *day), .fields = {}};
  SpaceWeatherFields& f = row.fields;
  double kp_sum = 0.0;
  for (std::size_t i = 3; i <= 10; ++i) {
    auto kp = optional_number(fields[i], "KP_SUM", line);
    if (!kp) return std::unexpected(std::move(kp.error()));
    // The sum is built from the eight separate values, and a blank one adds nothing. Column 11 is
    // not read.
    if (*kp) kp_sum += **kp;
  }
  std::array<std::optional<double>, 8> ap;
  for (std::size_t i = 0; i < 8; ++i) {
    auto value = optional_number(fields[12 + i], "AP", line);
    if (!value) return std::unexpected(std::move(value.error()));
    ap[i] = *value;
  }
  auto ap_avg = optional_number(fields[20], "AP_AVG", line);
  if (!ap_avg) return std::unexpected(std::move(ap_avg.error()));
  auto f107 = optional_number(fields[25], "F10.7_ADJ", line);
  if (!f107) return std::unexpected(std::move(f107.error()));
  auto f107a = optional_number(fields[29], "F10.7_ADJ_CENTER81", line);
  if (!f107a) return std::unexpected(std::move(f107a.error()));

  f.kp_sum = kp_sum;
  if (*ap_avg) {
    f.ap_avg = **ap_avg;
  } else {
    double sum = 0.0;
    int count = 0;
    for (const auto& value : ap) {
      if (value) {
        sum += *value;
        ++count;
      }
    }
    // The average column wins; failing that, the mean of the values present, and 4.0 if there are
    // none. With only 6 and 10 present the average is 8, and the six blank slots below also become
    // 8.
    f.ap_avg = count > 0 ? sum / count : 4.0;
  }
  // The pointers map array positions to the named members. ap_avg must be final by now, since it
  // fills the gaps.
  double* slots[8] = {&f.ap1, &f.ap2, &f.ap3, &f.ap4, &f.ap5, &f.ap6, &f.ap7, &f.ap8};
  for (std::size_t i = 0; i < 8; ++i) *slots[i] = ap[i].value_or(f.ap_avg);
  f.f107 = f107->value_or(150.0);
  // Falls back on the day's own f107, so that must be set first; if both columns are blank, both
  // values are 150.
  f.f107a = f107a->has_value() ? **f107a : f.f107;
  return row;
}

std::expected<SpaceWeatherTable, ReferenceDataError> parse_space_weather_text(std::string_view text) {
  return build_table(text, IN_MEMORY, false);
}

std::expected<const SpaceWeatherTable*, ReferenceDataError> load_space_weather() {
  return detail::load_table_once<SpaceWeatherTable>(SPACE_WEATHER_FILE_NAME, [](const detail::TableText& file) {
    // The temporary path string lives until build_table returns, and errors copy it, so no view of
    // it is left dangling.
    return build_table(file.text, file.path.string(), true);
  });
}

std::optional<std::chrono::system_clock::time_point> space_weather_loaded_at() {
  return detail::table_cell<SpaceWeatherTable>().loaded_at();
}

std::expected<SpaceWeatherFields, ReferenceDataError> space_weather_lookup(const SpaceWeatherTable& table, double x) {
  // The gap limit applies here, and a failed search is always an error: the last row is not held
  // after the table's end, as it is for solar indices.
  const auto stencil = detail::locate_daily(table, x, MAX_GAP_DAYS);
  if (!stencil) return std::unexpected(out_of_bounds(table, x));
  return detail::interpolate_fields(table.rows[stencil->base_row].fields, table.rows[stencil->next_row].fields,
                                    stencil->fraction);
}

std::expected<SpaceWeatherFields, ReferenceDataError> space_weather_at(double utc_mjd) {
  auto table = load_space_weather();
  if (!table) return std::unexpected(std::move(table.error()));
  return space_weather_lookup(**table, utc_mjd);
}

}  // namespace nv::eop
