/*
 * Turns two white-space separated texts, daily solar indices and hourly temperature corrections,
 * into tables searched by day, and interpolates them at a UTC MJD. A line parser hands build_table
 * a row, nothing or an error; build_table sorts the rows and indexes them, and the first error
 * rejects the whole text. The lookups work on a given table and keep no state, while the load
 * functions supply the process-wide tables that solar_indices_at and dtc_at query. Times past the
 * end fall back on the last row, but times before the start are errors.
 */
#include "eop/solar_indices.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "eop/detail/daily_index.hpp"
#include "eop/detail/table_cell.hpp"
#include "eop/detail/text_lines.hpp"

namespace nv::eop {
namespace {

using detail::quoted;

// Fields separated by runs of ASCII white space.
std::vector<std::string_view> split_blanks(std::string_view line) {
  // The fields are views into the line, so they stay valid only as long as its text does. Leading
  // and trailing blanks yield no empty fields, and a blank line gives an empty list.
  constexpr std::string_view blanks = " \t\r\n\f\v";
  std::vector<std::string_view> fields;
  std::size_t at = line.find_first_not_of(blanks);
  while (at != std::string_view::npos) {
    const std::size_t end = line.find_first_of(blanks, at);
    fields.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? end : line.find_first_not_of(blanks, end);
  }
  return fields;
}

bool is_skipped(std::string_view line) {
  const std::string_view text = detail::trim(line);
  return text.empty() || text.front() == '#';
}

// Reads the fields of a row in order, reporting the first that is missing or unreadable.
class FieldReader {
 public:
  // `start` is the index of the first field to hand out: 0 for a solar index row, 1 for a DTC row,
  // whose leading tag has already been checked.
  FieldReader(std::string_view line, std::vector<std::string_view> fields, std::size_t start)
      : line_(line), fields_(std::move(fields)), next_(start) {}

  std::expected<std::string_view, ReferenceDataError> take(std::string_view name) {
    if (next_ >= fields_.size()) {
      return std::unexpected(ReferenceDataError::UnableToParseSpaceWeatherLine{
          .line = fmt::format("missing {}: {}", name, quoted(line_))});
    }
    // The position moves on only when a field is handed out, so the order of calls must match the
    // order of the columns.
    return fields_[next_++];
  }
  std::expected<double, ReferenceDataError> number(std::string_view name) {
    auto text = take(name);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto value = detail::parse_finite(*text)) return *value;
    return std::unexpected(bad_value(name, *text));
  }
  std::expected<std::int32_t, ReferenceDataError> integer(std::string_view name) {
    auto text = take(name);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto value = detail::parse_i32(*text)) return *value;
    return std::unexpected(bad_value(name, *text));
  }
  // Year and day of year, range-checked, as the row's MJD.
  std::expected<std::int64_t, ReferenceDataError> day() {
    auto year = integer("YEAR");
    if (!year) return std::unexpected(std::move(year.error()));
    auto doy = integer("DOY");
    if (!doy) return std::unexpected(std::move(doy.error()));
    // Both fields are consumed before this check. For 2000 and day 61, 1 January is MJD 51544, so
    // the row gets 51544 + 61 - 1 = 51604, which is 1 March.
    if (*year < 1957 || *year > 2100 || *doy < 1 || *doy > 366) {
      return std::unexpected(ReferenceDataError::UnableToParseSpaceWeatherDate{
          .date = fmt::format("{}-{:03}", *year, *doy), .line = quoted(line_)});
    }
    return detail::gregorian_mjd(*year, 1, 1) + *doy - 1;
  }
  std::string_view line() const { return line_; }

 private:
  // Also used for integers, so an unreadable YEAR or DOY is reported with the same error kind as a
  // bad decimal value.
  ReferenceDataError bad_value(std::string_view name, std::string_view text) const {
    return ReferenceDataError::UnableToParseSpaceWeatherFloat{
        .float_name = std::string(name), .float_value = quoted(text), .line = quoted(line_)};
  }

  std::string_view line_;
  std::vector<std::string_view> fields_;
  std::size_t next_;
};

// `parse_line` has three outcomes: an error ends the build, an empty optional skips the line, and
// a filled one adds a row.
template <class Row, class ParseLine>
std::expected<DailyTable<Row>, ReferenceDataError> build_table(std::string_view text, ParseLine&& parse_line) {
  DailyTable<Row> table;
  table.rows.reserve(8192);
  std::optional<ReferenceDataError> failure;
  detail::for_each_line(text, [&](std::string_view line) {
    auto row = parse_line(line);
    if (!row) {
      failure = std::move(row.error());
      return false;
    }
    if (*row) table.rows.push_back(**row);
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  // Sorting must come before index_days, because day_index holds positions in `rows` and a later
  // reordering would make them point at other days. Being stable, the sort keeps rows of the same
  // day in text order.
  std::stable_sort(table.rows.begin(), table.rows.end(), [](const Row& a, const Row& b) { return a.mjd < b.mjd; });
  // Years are limited to 1957..2100, so the index spans at most about 52 000 days.
  detail::index_days(table);
  return table;
}

template <class Row>
ReferenceDataError out_of_bounds(const DailyTable<Row>& table, double x) {
  // An empty table has no first day to report, so both limits carry last_mjd.
  if (table.rows.empty()) {
    return ReferenceDataError::SpaceWeatherIndexOutOfBounds{
        .mjd = x, .first_mjd = table.last_mjd, .last_mjd = table.last_mjd};
  }
  return ReferenceDataError::SpaceWeatherIndexOutOfBounds{
      .mjd = x, .first_mjd = table.first_mjd, .last_mjd = table.last_mjd};
}

template <class Row>
const Row* row_of_day(const DailyTable<Row>& table, std::int64_t day) {
  // The range check has to come first: a day before first_mjd would give a negative difference,
  // which turns into a huge index when cast. With first_mjd 50000, day 50003 reads slot 3; a
  // negative entry there marks a day without a row.
  if (day < table.first_mjd || day > table.last_mjd) return nullptr;
  const std::int32_t at = table.day_index[static_cast<std::size_t>(day - table.first_mjd)];
  return at < 0 ? nullptr : &table.rows[static_cast<std::size_t>(at)];
}

}  // namespace

std::expected<std::optional<SolarIndexRow>, ReferenceDataError> parse_solar_indices_line(std::string_view line) {
  if (is_skipped(line)) return std::optional<SolarIndexRow>();
  FieldReader reader(line, split_blanks(line), 0);
  auto mjd = reader.day();
  if (!mjd) return std::unexpected(std::move(mjd.error()));
  // JD must be present and readable, but its value is dropped; the row's date comes from YEAR and
  // DOY alone.
  if (auto jd = reader.number("JD"); !jd) return std::unexpected(std::move(jd.error()));
  static constexpr std::string_view names[8] = {"F10", "F81c", "S10", "S81c", "M10", "M81c", "Y10", "Y81c"};
  std::array<double, 8> values{};
  for (std::size_t i = 0; i < 8; ++i) {
    auto value = reader.number(names[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    values[i] = *value;
  }
  // The cast relies on SolarIndices being exactly eight doubles in the order of `names`. A change
  // of size fails to compile, but reordering the members would silently swap the values.
  return std::optional<SolarIndexRow>(SolarIndexRow{*mjd, std::bit_cast<SolarIndices>(values)});
}

std::expected<std::optional<DtcRow>, ReferenceDataError> parse_dtc_line(std::string_view line) {
  if (is_skipped(line)) return std::optional<DtcRow>();
  auto fields = split_blanks(line);
  if (fields.empty() || fields.front() != "DTC") return std::optional<DtcRow>();
  FieldReader reader(line, std::move(fields), 1);
  auto mjd = reader.day();
  if (!mjd) return std::unexpected(std::move(mjd.error()));
  DtcRow row{*mjd, {}};
  for (std::size_t hour = 0; hour < 24; ++hour) {
    auto value = reader.number("dTc");
    if (!value) {
      // Replaces the reader's own error, so a missing value and an unreadable one both give this
      // message with the hour, counted from 0.
      return std::unexpected(ReferenceDataError::UnableToParseSpaceWeatherLine{
          .line = fmt::format("DTC row missing hour {}: {}", hour, quoted(line))});
    }
    row.dtc[hour] = *value;
  }
  return std::optional<DtcRow>(row);
}

std::expected<SolarIndexTable, ReferenceDataError> parse_solar_indices_text(std::string_view text) {
  return build_table<SolarIndexRow>(text, parse_solar_indices_line);
}

std::expected<DtcTable, ReferenceDataError> parse_dtc_text(std::string_view text) {
  return build_table<DtcRow>(text, parse_dtc_line);
}

std::expected<const SolarIndexTable*, ReferenceDataError> load_solar_indices() {
  return detail::load_table_once<SolarIndexTable>(
      SOLAR_INDICES_FILE_NAME, [](const detail::TableText& file) { return parse_solar_indices_text(file.text); });
}

std::expected<const DtcTable*, ReferenceDataError> load_dtc_file() {
  return detail::load_table_once<DtcTable>(DTC_FILE_NAME,
                                           [](const detail::TableText& file) { return parse_dtc_text(file.text); });
}

// The table type alone selects the cell, so the solar indices and the DTC table each have their
// own load time.
std::optional<std::chrono::system_clock::time_point> solar_indices_loaded_at() {
  return detail::table_cell<SolarIndexTable>().loaded_at();
}
std::optional<std::chrono::system_clock::time_point> dtc_loaded_at() {
  return detail::table_cell<DtcTable>().loaded_at();
}

std::expected<SolarIndices, ReferenceDataError> solar_indices_lookup(const SolarIndexTable& table, double x) {
  // `nullopt` sets no limit on the distance between rows, whereas the space weather lookup passes
  // one.
  const auto stencil = detail::locate_daily(table, x, std::nullopt);
  if (!stencil) {
    // The rows are sorted, so the last one is the latest and is held unchanged. A failed search at
    // any other time, or in an empty table, is an error.
    if (!table.rows.empty() && x > static_cast<double>(table.last_mjd)) return table.rows.back().indices;
    return std::unexpected(out_of_bounds(table, x));
  }
  return detail::interpolate_fields(table.rows[stencil->base_row].indices, table.rows[stencil->next_row].indices,
                                    stencil->fraction);
}

std::expected<double, ReferenceDataError> dtc_lookup(const DtcTable& table, double x) {
  const DtcRow* row = nullptr;
  if (!table.rows.empty() && x >= static_cast<double>(table.first_mjd) &&
      x <= static_cast<double>(table.last_mjd) + 1.0) {
    // The bounds are tested before the cast because converting NaN or a huge double to an integer
    // is undefined; NaN fails both comparisons and leaves `row` null. The extra day in the upper
    // bound lets the whole last day through.
    row = row_of_day(table, static_cast<std::int64_t>(std::floor(x)));
  }
  if (row == nullptr) {
    // With last_mjd 60000, 60000.5 is still interpolated, while 60001.0 finds no row and returns
    // the first value of row 60000. A day missing inside the table also ends up here, but is
    // reported as out of bounds rather than bridged.
    if (!table.rows.empty() && x > static_cast<double>(table.last_mjd)) return table.rows.back().dtc[0];
    return std::unexpected(out_of_bounds(table, x));
  }
  // A time 0.40625 days into the row gives 9.75 hours, so w is 9, step is 0.75 and the result lies
  // three quarters of the way from dtc[9] to dtc[10].
  const double hours = (x - static_cast<double>(row->mjd)) * 24.0;
  const auto w = std::min<std::size_t>(23, static_cast<std::size_t>(std::floor(hours)));
  const double step = hours - static_cast<double>(w);
  if (w <= 22) return row->dtc[w] + step * (row->dtc[w + 1] - row->dtc[w]);
  // The last hour runs towards 00 UT of the following day, so 23.5 gives the mean of dtc[23] and
  // that day's dtc[0]. Without a row for that day, dtc[23] is held until midnight.
  const DtcRow* next = row_of_day(table, row->mjd + 1);
  const double after = next != nullptr ? next->dtc[0] : row->dtc[23];
  return row->dtc[23] + (hours - 23.0) * (after - row->dtc[23]);
}

std::expected<SolarIndices, ReferenceDataError> solar_indices_at(double utc_mjd) {
  auto table = load_solar_indices();
  // A load error is passed on as it is, so callers can tell an unusable table from a time outside
  // it.
  if (!table) return std::unexpected(std::move(table.error()));
  return solar_indices_lookup(**table, utc_mjd);
}

std::expected<double, ReferenceDataError> dtc_at(double utc_mjd) {
  auto table = load_dtc_file();
  if (!table) return std::unexpected(std::move(table.error()));
  return dtc_lookup(**table, utc_mjd);
}

}  // namespace nv::eop
