#include "eop/finals.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "eop/detail/table_cell.hpp"
#include "eop/detail/text_lines.hpp"

namespace nv::eop {
namespace {

using detail::byte_range;
using detail::parse_finite;
using detail::quoted;
using detail::trim;

// π/648000 rounded: one unit in the last place above constants::ARCSECONDS_TO_RADIANS.
constexpr double ARCSEC_TO_RAD = constants::PI / 648000.0;

using Values = std::array<double, 10>;
static_assert(sizeof(Finals1980Fields) == sizeof(Values));
static_assert(sizeof(Finals2000Fields) == sizeof(Values));

template <class Fields>
Values to_values(const Fields& fields) {
  return std::bit_cast<Values>(fields);
}
template <class Fields>
Fields from_values(const Values& values) {
  return std::bit_cast<Fields>(values);
}

// Field order of the records: ut1_utc_ns, its error, polar x, its error, polar y, its error,
// nutation 1, its error, nutation 2, its error. Odd positions are formal errors.
struct Column {
  std::size_t begin, end;
  const char* name;
  double scale;
};
constexpr std::array<Column, 10> COLUMNS = {{
    {58, 68, "UT1-UTC", 1e9},
    {68, 78, "UT1-UTC error", 1.0},
    {18, 27, "Polar X", ARCSEC_TO_RAD},
    {27, 36, "Polar X error", 1.0},
    {37, 46, "Polar Y", ARCSEC_TO_RAD},
    {46, 55, "Polar Y error", 1.0},
    {97, 106, "Delta Psi", 0.0},
    {106, 115, "Delta Psi error", 1.0},
    {116, 125, "Delta Epsilon", 0.0},
    {125, 134, "Delta Epsilon error", 1.0},
}};

double scaled(std::size_t column, double value) {
  if (column == 6 || column == 8) return value * 0.001 * ARCSEC_TO_RAD;
  return value * COLUMNS[column].scale;
}

// The largest magnitude each field of a row may have, in the file's units, with its text.
// Generous on purpose (a hundred times what the Earth has shown or more): they catch damaged
// or hostile files, not unusual data. UT1-UTC is kept within 0.9 s by leap seconds; polar motion
// stays within about 0.6 arcseconds; the 1980 nutation corrections reach about 0.12 arcseconds
// over the tables' span and the 2000A offsets a few milliarcseconds.
struct Limit {
  double magnitude;
  const char* text;
};
constexpr std::array<Limit, 10> LIMITS = {{
    {1.0, "1 s"},
    {1.0, "1 s"},
    {10.0, "10 arcseconds"},
    {10.0, "10 arcseconds"},
    {10.0, "10 arcseconds"},
    {10.0, "10 arcseconds"},
    {1000.0, "1000 milliarcseconds"},
    {1000.0, "1000 milliarcseconds"},
    {1000.0, "1000 milliarcseconds"},
    {1000.0, "1000 milliarcseconds"},
}};
constexpr std::array<const char*, 4> OFFSET_NAMES_2000 = {"dX", "dX error", "dY", "dY error"};

// The first field of a parsed row beyond its limit, named with the file and the line.
template <class Fields>
std::optional<ReferenceDataError> out_of_range(const FinalsRow<Fields>& row, std::string_view line,
                                               std::size_t line_number, std::string_view filename, bool iau2000) {
  const Values values = to_values(row.fields);
  for (std::size_t column = 0; column < COLUMNS.size(); ++column) {
    const double scale = (column == 6 || column == 8) ? 0.001 * ARCSEC_TO_RAD : COLUMNS[column].scale;
    if (std::abs(values[column]) <= LIMITS[column].magnitude * scale) continue;
    const char* name = iau2000 && column >= 6 ? OFFSET_NAMES_2000[column - 6] : COLUMNS[column].name;
    // Reported as a value that cannot be taken, with the reason beside it, as the leap-second
    // table reports its impossible steps.
    return ReferenceDataError::UnableToParseFinalsFloat{
        .float_name = name,
        .float_value = fmt::format("{} ({} line {}: no Earth orientation reaches {} in magnitude)",
                                   trim(byte_range(line, COLUMNS[column].begin, COLUMNS[column].end)), filename,
                                   line_number, LIMITS[column].text),
        .line = quoted(line)};
  }
  return std::nullopt;
}

ReferenceDataError float_error(std::string_view name, std::string_view value, std::string_view line) {
  return ReferenceDataError::UnableToParseFinalsFloat{
      .float_name = std::string(name), .float_value = quoted(value), .line = quoted(line)};
}

template <class Fields>
std::expected<FinalsRow<Fields>, ReferenceDataError> parse_row(std::string_view line, bool lenient_nutation) {
  const std::string_view mjd_text = byte_range(line, 7, 15);
  const auto mjd_float = parse_finite(trim(mjd_text));
  if (!mjd_float) return std::unexpected(float_error("MJD", mjd_text, line));
  const std::string_view mjd_int_text = byte_range(line, 7, 12);
  const auto mjd = detail::parse_i64(trim(mjd_int_text));
  if (!mjd) {
    return std::unexpected(ReferenceDataError::UnableToParseFinalsInt{
        .int_name = "MJD", .int_value = quoted(mjd_int_text), .line = quoted(line)});
  }
  if (*mjd_float != std::floor(*mjd_float)) {
    return std::unexpected(ReferenceDataError::FinalsLineContainsMJDFloat{.line = quoted(line)});
  }
  Values values{};
  for (std::size_t column = 0; column < COLUMNS.size(); ++column) {
    const Column& c = COLUMNS[column];
    const std::string_view text = byte_range(line, c.begin, c.end);
    const bool nutation = column >= 6;
    if (nutation && lenient_nutation) {
      const auto value = line.size() < c.end ? std::nullopt : parse_finite(trim(text));
      values[column] = value ? scaled(column, *value) : 0.0;
      continue;
    }
    const auto value = parse_finite(trim(text));
    if (!value) return std::unexpected(float_error(c.name, text, line));
    values[column] = scaled(column, *value);
  }
  return FinalsRow<Fields>{.mjd = *mjd, .fields = from_values<Fields>(values)};
}

template <class Fields>
ReferenceDataError gap_error(const FinalsTable<Fields>& table, std::int64_t mjd) {
  return ReferenceDataError::FinalsIndexOutOfBounds{
      .mjd = static_cast<double>(mjd), .first_mjd = table.first_mjd, .last_mjd = table.last_mjd};
}

// Appends a row, requiring the day after the last one: a gap or a step back would shift every
// later lookup by the missing days.
template <class Fields>
std::optional<ReferenceDataError> append_row(FinalsTable<Fields>& table, const FinalsRow<Fields>& row) {
  if (table.rows.empty()) {
    table.first_mjd = row.mjd;
  } else if (row.mjd != table.first_mjd + static_cast<std::int64_t>(table.rows.size())) {
    return gap_error(table, row.mjd);
  }
  table.rows.push_back(row.fields);
  table.last_mjd = row.mjd;
  return std::nullopt;
}

enum class Source { File, Text };

std::expected<Finals1980Table, ReferenceDataError> parse_1980(std::string_view text, Source source) {
  Finals1980Table table;
  table.rows.reserve(std::max<std::size_t>(1024, text.size() / 185));
  std::optional<ReferenceDataError> failure;
  std::size_t line_number = 0;
  detail::for_each_line(text, [&](std::string_view line) {
    ++line_number;
    if (trim(line).size() < 134) return source == Source::Text;  // a file ends at a short line
    auto row = parse_finals_1980_line(line);
    if (!row) {
      failure = std::move(row.error());
      return false;
    }
    failure = out_of_range(*row, line, line_number, FINALS_1980_FILE_NAME, false);
    if (failure) return false;
    failure = append_row(table, *row);
    return !failure;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return table;
}

std::expected<Finals2000Table, ReferenceDataError> parse_2000(std::string_view text) {
  Finals2000Table table;
  table.last_mjd = -1;
  table.rows.reserve(std::max<std::size_t>(1024, text.size() / 185));
  std::optional<ReferenceDataError> failure;
  std::size_t line_number = 0;
  detail::for_each_line(text, [&](std::string_view line) {
    ++line_number;
    if (line.size() < 78) return true;
    auto row = parse_finals_2000_line(line);
    if (!row) return true;
    // A row that reads but holds no Earth orientation is refused, not skipped like a row that
    // does not read: skipping it would leave a gap, or a file of such rows an empty table.
    failure = out_of_range(*row, line, line_number, FINALS_2000_FILE_NAME, true);
    if (failure) return false;
    failure = append_row(table, *row);
    return !failure;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return table;
}

// The part of a finals.1980 file its loader reads: up to its first short line.
std::size_t finals_1980_used_length(std::string_view text) {
  std::size_t end = 0;
  detail::for_each_line(text, [&](std::string_view line) {
    end = static_cast<std::size_t>(line.data() - text.data()) + line.size();
    return trim(line).size() >= 134;
  });
  return end;
}

struct Stencil {
  std::size_t k;  // index of day d
  double weights[4];
};

// Barycentric weights of the four equally spaced nodes d-1..d+2 at the fraction f of day d,
// formed from the offsets f - (node - d) so that no whole-day count dilutes the fraction.
void barycentric_weights(double f, double (&w)[4]) {
  const double offsets[4] = {f + 1.0, f, f - 1.0, f - 2.0};
  for (int i = 0; i < 4; ++i) {
    if (offsets[i] == 0.0) {
      for (int j = 0; j < 4; ++j) w[j] = i == j ? 1.0 : 0.0;
      return;
    }
  }
  w[0] = (-1.0 / 6.0) / offsets[0];
  w[1] = 0.5 / offsets[1];
  w[2] = -0.5 / offsets[2];
  w[3] = (1.0 / 6.0) / offsets[3];
  const double sum = ((w[0] + w[1]) + w[2]) + w[3];
  for (double& x : w) x /= sum;
}

// Steps 1 and 2 of a lookup: the exact row at midnight, or the check that the stencil fits.
// Returns the exact row index, or nothing when interpolation should follow.
template <class Fields>
std::expected<std::optional<std::size_t>, ReferenceDataError> locate(const FinalsTable<Fields>& table, UtcDay utc) {
  // The bounds quoted are those of the instants the table serves. Midnight of any of its days is
  // read off its row; any other instant needs the four-day stencil, whose first day must follow
  // the first row and whose last must be a row: from the first day after the table's first to
  // the day before its last. An instant's refusal quoting the rows' own bounds would contradict
  // itself (a midday of the last day but one lies between them and cannot be served).
  const auto out_of_bounds = [&] {
    const bool midnight = utc.nanoseconds == 0;
    const bool stencil = table.last_mjd - table.first_mjd >= 2;
    return ReferenceDataError::FinalsIndexOutOfBounds{
        .mjd = utc.as_mjd(),
        .first_mjd = midnight || !stencil ? table.first_mjd : table.first_mjd + 1,
        .last_mjd = midnight || !stencil ? table.last_mjd : table.last_mjd - 1};
  };
  if (utc.nanoseconds < 0 || utc.nanoseconds >= static_cast<std::int64_t>(UtcDay::NANOSECONDS_PER_DAY_F)) {
    return std::unexpected(out_of_bounds());
  }
  const std::int64_t d = utc.day;
  if (utc.nanoseconds == 0 && d >= table.first_mjd && d <= table.last_mjd) {
    const auto index = static_cast<std::size_t>(d - table.first_mjd);
    if (index < table.rows.size()) return std::optional<std::size_t>(index);
    return std::unexpected(out_of_bounds());
  }
  // Day d + 1 must be before the last row (d + 2 closes the stencil); written without d + 1 so
  // that no day count near the 64-bit range overflows.
  if (d <= table.first_mjd || d >= table.last_mjd - 1) return std::unexpected(out_of_bounds());
  // The stencil's last row must exist (a table is consecutive, so this holds unless empty).
  if (static_cast<std::size_t>(d - table.first_mjd) + 2 >= table.rows.size()) return std::unexpected(out_of_bounds());
  return std::optional<std::size_t>();
}

// UT1 - UTC jumps by a whole second at every leap second. Interpolating across the jump would
// put the epochs of the neighbouring days up to half a second off, so the stencil's values are
// first made continuous, referred to the row of the epoch's own day (index 1): each step of
// more than half a second between neighbours is removed by whole seconds.
void remove_leap_steps(double (&ut1_utc_ns)[4]) {
  constexpr double SECOND_NS = 1e9;
  const auto step = [&](double from, double to) {
    const double delta = to - from;
    return std::abs(delta) > 0.5 * SECOND_NS ? std::round(delta / SECOND_NS) * SECOND_NS : 0.0;
  };
  const double raw[4] = {ut1_utc_ns[0], ut1_utc_ns[1], ut1_utc_ns[2], ut1_utc_ns[3]};
  ut1_utc_ns[0] -= step(raw[1], raw[0]);
  double shift = 0.0;
  for (int j = 2; j < 4; ++j) {
    shift += step(raw[j - 1], raw[j]);
    ut1_utc_ns[j] -= shift;
  }
}

template <class Fields>
Fields combine(const FinalsTable<Fields>& table, std::size_t k, const double (&w)[4], bool with_errors) {
  Values r0 = to_values(table.rows[k - 1]);
  Values r1 = to_values(table.rows[k]);
  Values r2 = to_values(table.rows[k + 1]);
  Values r3 = to_values(table.rows[k + 2]);
  double ut1[4] = {r0[0], r1[0], r2[0], r3[0]};
  remove_leap_steps(ut1);
  r0[0] = ut1[0];
  r2[0] = ut1[2];
  r3[0] = ut1[3];
  Values out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i % 2 == 1 && !with_errors) continue;
    out[i] = w[0] * r0[i] + w[1] * r1[i] + w[2] * r2[i] + w[3] * r3[i];
  }
  return from_values<Fields>(out);
}

template <class Fields>
std::expected<Fields, ReferenceDataError> interpolate(const FinalsTable<Fields>& table, UtcDay utc, bool with_errors) {
  auto exact = locate(table, utc);
  if (!exact) return std::unexpected(std::move(exact.error()));
  if (*exact) return table.rows[**exact];
  const std::int64_t k = utc.day - table.first_mjd;
  double w[4];
  barycentric_weights(utc.fraction(), w);
  return combine(table, static_cast<std::size_t>(k), w, with_errors);
}

}  // namespace

std::expected<FinalsRow<Finals1980Fields>, ReferenceDataError> parse_finals_1980_line(std::string_view line) {
  return parse_row<Finals1980Fields>(line, false);
}

std::expected<FinalsRow<Finals2000Fields>, ReferenceDataError> parse_finals_2000_line(std::string_view line) {
  return parse_row<Finals2000Fields>(line, true);
}

std::expected<Finals1980Table, ReferenceDataError> parse_finals_1980_text(std::string_view text,
                                                                          bool stop_at_short_line) {
  return parse_1980(text, stop_at_short_line ? Source::File : Source::Text);
}

std::expected<Finals2000Table, ReferenceDataError> parse_finals_2000_text(std::string_view text) {
  return parse_2000(text);
}

std::expected<const Finals1980Table*, ReferenceDataError> load_finals_1980() {
  return detail::load_table_once<Finals1980Table>(
      FINALS_1980_FILE_NAME, [](const detail::TableText& file) { return parse_1980(file.text, Source::File); },
      finals_1980_used_length);
}

std::expected<const Finals2000Table*, ReferenceDataError> load_finals_2000() {
  return detail::load_table_once<Finals2000Table>(FINALS_2000_FILE_NAME,
                                                  [](const detail::TableText& file) { return parse_2000(file.text); });
}

std::optional<std::chrono::system_clock::time_point> finals_1980_loaded_at() {
  return detail::table_cell<Finals1980Table>().loaded_at();
}
std::optional<std::chrono::system_clock::time_point> finals_2000_loaded_at() {
  return detail::table_cell<Finals2000Table>().loaded_at();
}

std::expected<Finals1980Fields, ReferenceDataError> finals_1980_interpolate(const Finals1980Table& table, UtcDay utc,
                                                                            bool with_errors) {
  return interpolate(table, utc, with_errors);
}

std::expected<Finals2000Fields, ReferenceDataError> finals_2000_interpolate(const Finals2000Table& table, UtcDay utc,
                                                                            bool with_errors) {
  return interpolate(table, utc, with_errors);
}

std::expected<Finals2000Fields, ReferenceDataError> eop_ut1_minus_utc_at(UtcDay utc) {
  auto table = load_finals_2000();
  if (!table) return std::unexpected(std::move(table.error()));
  return interpolate(**table, utc, false);
}

std::expected<Finals1980Fields, ReferenceDataError> finals_1980_at_cached(Finals1980StencilCache& cache, UtcDay utc) {
  auto loaded = load_finals_1980();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const Finals1980Table& table = **loaded;
  auto exact = locate(table, utc);
  if (!exact) return std::unexpected(std::move(exact.error()));
  if (*exact) return table.rows[**exact];
  const std::int64_t day = utc.day;
  if (cache.day != day || cache.first_mjd != table.first_mjd) {
    const std::int64_t k = day - table.first_mjd;
    for (int i = 0; i < 4; ++i) {
      cache.indices[i] = static_cast<std::size_t>(k - 1 + i);
      cache.positions[i] = static_cast<double>(k - 1 + i);
    }
    cache.day = day;
    cache.first_mjd = table.first_mjd;
  }
  double w[4];
  barycentric_weights(utc.fraction(), w);
  return combine(table, cache.indices[1], w, false);
}

std::optional<std::string_view> finals_file_refused_in(std::string_view message) {
  constexpr std::string_view REFUSAL = "Stale or limited finals data cannot support ";
  const std::size_t at = message.find(REFUSAL);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view before = message.substr(0, at);
  const std::size_t series_2000 = before.rfind("2000A");
  const std::size_t series_1980 = before.rfind("1980");
  const bool reads_2000 =
      before.ends_with(" conversion failed: ") ||
      (series_2000 != std::string_view::npos && (series_1980 == std::string_view::npos || series_2000 > series_1980));
  return reads_2000 ? FINALS_2000_FILE_NAME : FINALS_1980_FILE_NAME;
}

}  // namespace nv::eop
