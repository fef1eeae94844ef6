#include "eop/leap_seconds.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/rounding.hpp"
#include "eop/detail/table_cell.hpp"
#include "eop/detail/text_lines.hpp"
#include "log/log.hpp"

namespace nv::eop {
namespace {

using detail::parse_finite;
using detail::trim;

constexpr const char* LOG_TARGET = "norvane::eop::leap_seconds";

ReferenceDataError field_error(std::string_view name, std::string_view value, std::string_view line) {
  return ReferenceDataError::UnableToParseLeapSecondFloat{
      .float_name = std::string(name), .float_value = detail::quoted(value), .line = detail::quoted(line)};
}

}  // namespace

std::expected<LeapSecondEntry, ReferenceDataError> parse_leap_seconds_line(std::string_view line) {
  // A line too short for the two fixed ranges is unparsable, reported on the range it lacks.
  const std::string_view jd_text = detail::byte_range(line, 17, 27);
  const auto jd = parse_finite(trim(jd_text));
  if (!jd || line.size() < 27) return std::unexpected(field_error("JD", jd_text, line));
  const std::string_view offset_text = detail::byte_range(line, 37, 49);
  const auto offset = parse_finite(trim(offset_text));
  if (!offset || line.size() < 49) return std::unexpected(field_error("TAI-UTC", offset_text, line));

  std::string_view reference_text;
  if (const std::size_t at = line.find("MJD - "); at != std::string_view::npos) {
    reference_text = line.substr(at + 6);
    if (const std::size_t close = reference_text.find(')'); close != std::string_view::npos) {
      reference_text = reference_text.substr(0, close);
    }
    reference_text = trim(reference_text);
    while (!reference_text.empty() && reference_text.back() == '.') reference_text.remove_suffix(1);
  }
  const auto reference = parse_finite(reference_text);
  if (!reference) return std::unexpected(field_error("MJD0", reference_text, line));

  std::string_view rate_text;
  if (const std::size_t at = line.find(") X "); at != std::string_view::npos) {
    rate_text = line.substr(at + 4);
    if (const std::size_t again = rate_text.find(") X "); again != std::string_view::npos) {
      rate_text = rate_text.substr(0, again);
    }
    while (!rate_text.empty() && rate_text.back() == 'S') rate_text.remove_suffix(1);
    rate_text = trim(rate_text);
  }
  const auto rate = parse_finite(rate_text);
  if (!rate) return std::unexpected(field_error("drift rate", rate_text, line));

  return LeapSecondEntry{
      .start_mjd = *jd - 2400000.5, .tai_minus_utc = *offset, .reference_mjd = *reference, .rate_s_per_day = *rate};
}

namespace {

// `source` names the file for the warning each skipped line gets: a damaged table still loads,
// so a lost leap second would otherwise show only as wrong results. An in-memory text being
// validated has none (its validator reports the rejection itself).
LeapSecondTable parse_text(std::string_view text, const std::filesystem::path* source) {
  LeapSecondTable table;
  std::size_t line_number = 0;
  detail::for_each_line(text, [&](std::string_view line) {
    ++line_number;
    if (trim(line).empty()) return true;
    auto entry = parse_leap_seconds_line(line);
    if (entry)
      table.entries.push_back(*entry);
    else if (source != nullptr)
      NV_WARN(LOG_TARGET, "skipped unreadable line {} of {}: {}", line_number, source->string(),
              entry.error().to_string());
    return true;
  });
  // The lookup searches by start date; a file listed out of order must not misdirect it.
  std::stable_sort(table.entries.begin(), table.entries.end(),
                   [](const LeapSecondEntry& a, const LeapSecondEntry& b) { return a.start_mjd < b.start_mjd; });
  return table;
}

}  // namespace

LeapSecondTable parse_leap_seconds_text(std::string_view text) { return parse_text(text, nullptr); }

std::expected<const LeapSecondTable*, ReferenceDataError> load_leap_seconds() {
  return detail::load_table_once<LeapSecondTable>(
      LEAP_SECONDS_FILE_NAME, [](const detail::TableText& file) { return parse_text(file.text, &file.path); });
}

std::optional<std::chrono::system_clock::time_point> leap_seconds_loaded_at() {
  return detail::table_cell<LeapSecondTable>().loaded_at();
}

std::expected<std::int64_t, ReferenceDataError> leap_seconds_offset_ns(const std::vector<LeapSecondEntry>& entries,
                                                                       UtcDay utc) {
  if (entries.empty()) return std::unexpected(ReferenceDataError::LeapSecondsNotLoaded{});
  // An entry that starts at a fraction of a day (none does in the published file) still applies
  // from that instant on.
  const auto starts_after = [&](const LeapSecondEntry& e) {
    const double start_day = std::floor(e.start_mjd);
    const double day = static_cast<double>(utc.day);
    if (day != start_day) return day < start_day;
    return utc.fraction() < e.start_mjd - start_day;
  };
  const auto after =
      std::partition_point(entries.begin(), entries.end(), [&](const LeapSecondEntry& e) { return !starts_after(e); });
  const double utc_mjd = utc.as_mjd();
  if (after == entries.begin()) {
    return std::unexpected(
        ReferenceDataError::LeapSecondsEntryNotFound{.utc_mjd = utc_mjd, .min_mjd = entries.front().start_mjd});
  }
  const LeapSecondEntry& e = *(after - 1);
  const double seconds =
      e.tai_minus_utc + ((static_cast<double>(utc.day) - e.reference_mjd) + utc.fraction()) * e.rate_s_per_day;
  return round_table_offset_ns(seconds * 1e9);
}

}  // namespace nv::eop
