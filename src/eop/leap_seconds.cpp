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
struct ReadLine {
  LeapSecondEntry entry;
  std::string_view line;
};

std::vector<ReadLine> read_lines(std::string_view text, const std::filesystem::path* source) {
  std::vector<ReadLine> read;
  std::size_t line_number = 0;
  detail::for_each_line(text, [&](std::string_view line) {
    ++line_number;
    if (trim(line).empty()) return true;
    auto entry = parse_leap_seconds_line(line);
    if (entry)
      read.push_back(ReadLine{*entry, line});
    else if (source != nullptr)
      NV_WARN(LOG_TARGET, "skipped unreadable line {} of {}: {}", line_number, source->string(),
              entry.error().to_string());
    return true;
  });
  // The lookup searches by start date; a file listed out of order must not misdirect it.
  std::stable_sort(read.begin(), read.end(),
                   [](const ReadLine& a, const ReadLine& b) { return a.entry.start_mjd < b.entry.start_mjd; });
  return read;
}

// 1972 JAN 1, from which on UTC has stepped by whole leap seconds only.
constexpr double WHOLE_SECOND_STEPS_FROM_MJD = 41317.0;

double offset_at(const LeapSecondEntry& e, double mjd) {
  return e.tai_minus_utc + (mjd - e.reference_mjd) * e.rate_s_per_day;
}

// The first line (in date order) that contradicts the lines before it: a lost or doubled line
// would otherwise shift every later conversion by whole seconds without a word.
std::optional<ReferenceDataError> first_inconsistent_line(const std::vector<ReadLine>& read) {
  for (std::size_t i = 1; i < read.size(); ++i) {
    const LeapSecondEntry& before = read[i - 1].entry;
    const LeapSecondEntry& here = read[i].entry;
    // Reported as a TAI-UTC value that cannot be taken, with the reason beside the value.
    const auto refuse = [&](std::string_view reason) {
      const std::string_view value = trim(detail::byte_range(read[i].line, 37, 49));
      return field_error("TAI-UTC", fmt::format("{} ({})", value, reason), read[i].line);
    };
    if (here.start_mjd == before.start_mjd) {
      if (here == before) continue;
      return refuse("a second TAI-UTC for the same date");
    }
    if (before.start_mjd < WHOLE_SECOND_STEPS_FROM_MJD) continue;
    const double step = offset_at(here, here.start_mjd) - offset_at(before, here.start_mjd);
    if (std::abs(std::abs(step) - 1.0) > 1e-6) {
      return refuse(fmt::format("a step of {:.7g} s where every step since 1972 is one second", step));
    }
  }
  return std::nullopt;
}

LeapSecondTable table_of(const std::vector<ReadLine>& read) {
  LeapSecondTable table;
  table.entries.reserve(read.size());
  for (const ReadLine& r : read) table.entries.push_back(r.entry);
  return table;
}

std::expected<LeapSecondTable, ReferenceDataError> parse_file(std::string_view text,
                                                              const std::filesystem::path& source) {
  const std::vector<ReadLine> read = read_lines(text, &source);
  if (auto inconsistent = first_inconsistent_line(read)) return std::unexpected(std::move(*inconsistent));
  return table_of(read);
}

}  // namespace

LeapSecondTable parse_leap_seconds_text(std::string_view text) { return table_of(read_lines(text, nullptr)); }

std::optional<ReferenceDataError> inconsistent_leap_seconds_line(std::string_view text) {
  return first_inconsistent_line(read_lines(text, nullptr));
}

std::expected<const LeapSecondTable*, ReferenceDataError> load_leap_seconds() {
  return detail::load_table_once<LeapSecondTable>(
      LEAP_SECONDS_FILE_NAME, [](const detail::TableText& file) { return parse_file(file.text, file.path); });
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
