#include "elements/body_vector_table.hpp"

#include "core/whole_file.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "data/environment.hpp"
#include "eop/detail/text_lines.hpp"
#include "eop/finals.hpp"
#include "eop/table_path.hpp"
#include "parallel/pool.hpp"

namespace nv {

namespace {

constexpr std::int64_t MAX_DAYS = 106'751'991'167'300;
constexpr std::int64_t NANOS_PER_DAY = 86'400'000'000'000;
constexpr std::size_t CHUNK = 1024;
// Intervals may differ from the step by the rounding of two Julian dates held as doubles
// (about 4e-5 s each near the present), never by a change of cadence.
constexpr double SPACING_TOLERANCE_SECONDS = 1e-3;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

using eop::detail::trim;

// The first `count` white-space-separated tokens as numbers; nothing when fewer or not numeric.
bool read_numbers(std::string_view line, double* out, int count) {
  std::size_t i = 0;
  for (int k = 0; k < count; ++k) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i == start) return false;
    std::string_view token = line.substr(start, i - start);
    if (token.front() == '+') token.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), out[k]);
    if (ec != std::errc() || ptr != token.data() + token.size()) return false;
  }
  return true;
}

// A TDB Julian date as an epoch: whole days plus rounded nanoseconds, saturating.
ModifiedJulianDate epoch_from_jd(double jd) {
  const double m = jd - 2'400'000.5;
  if (std::isnan(m)) return ModifiedJulianDate(0, 0, TimeSystem::TDB);
  const double day = std::floor(m);
  if (day > static_cast<double>(MAX_DAYS)) return ModifiedJulianDate(MAX_DAYS, NANOS_PER_DAY - 1, TimeSystem::TDB);
  if (day < -static_cast<double>(MAX_DAYS)) return ModifiedJulianDate(-MAX_DAYS, 0, TimeSystem::TDB);
  const auto ns = static_cast<std::int64_t>(std::llround((m - day) * static_cast<double>(NANOS_PER_DAY)));
  return ModifiedJulianDate::normalized(static_cast<std::int64_t>(day), ns, TimeSystem::TDB);
}

struct Record {
  double jd;
  Eigen::Vector3d position;
  Eigen::Vector3d velocity;  // km/day
};

struct NotCovered {};
using Converted = std::variant<CartesianState, NotCovered, EphemerisError>;

Converted convert(const Record& record, const eop::Finals1980Table& finals) {
  auto utc = epoch_from_jd(record.jd).to_system(TimeSystem::UTC);
  if (!utc) return EphemerisError::Time{utc.error()};
  if (!eop::finals_1980_interpolate(finals, eop::UtcDay{utc->days(), utc->nanoseconds()}, false)) return NotCovered{};
  auto teme = teme_state_from_j2000_sample(*utc, record.position, record.velocity / 86400.0);
  if (!teme) return EphemerisError::FrameTransform{teme.error().message()};
  CartesianState state;
  state.epoch = *utc;
  state.position = CartesianVector::from_eigen(teme->position);
  state.velocity = CartesianVector::from_eigen(*teme->velocity);
  state.reference_frame = ReferenceFrame::TEME;
  return state;
}

std::expected<std::vector<Record>, EphemerisError> read_records(const std::filesystem::path& path) {
  // Read whole through the checked reader: a directory, a device or a pipe put in the table's
  // place is refused before any byte is read, and the size is bounded before and while reading.
  auto text = read_whole_file(path, eop::MAX_TABLE_FILE_BYTES);
  if (!text) {
    std::string message = text.error().reason();
    if (text.error().kind == WholeFileError::Kind::TooLarge) message += " for reference tables";
    return std::unexpected(EphemerisError::Io{std::move(message)});
  }
  std::vector<Record> records;
  records.reserve(std::max<std::size_t>(1024, text->size() / 420));

  std::size_t cursor = 0;
  auto next_line = [&](std::string& line) -> std::expected<bool, EphemerisError> {
    if (cursor >= text->size()) return false;
    const std::size_t end = std::min(text->find('\n', cursor), text->size());
    line.assign(*text, cursor, end - cursor);
    cursor = end + 1;
    if (!data::is_valid_utf8(line)) return std::unexpected(EphemerisError::Io{"stream did not contain valid UTF-8"});
    return true;
  };

  std::string line;
  bool in_section = false;
  for (;;) {
    auto got = next_line(line);
    if (!got) return std::unexpected(got.error());
    if (!*got) break;
    const auto text = trim(line);
    if (!in_section) {
      in_section = text == "$$SOE";
      continue;
    }
    if (text.empty()) continue;
    if (text == "$$EOE") break;
    Record record{};
    double jd;
    if (!read_numbers(text, &jd, 1)) return std::unexpected(EphemerisError::InvalidRecord{});
    record.jd = jd;
    for (Eigen::Vector3d* target : {&record.position, &record.velocity}) {
      std::string data_line;
      auto more = next_line(data_line);
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(EphemerisError::InvalidRecord{});
      double v[3];
      if (!read_numbers(data_line, v, 3)) return std::unexpected(EphemerisError::InvalidRecord{});
      *target = {v[0], v[1], v[2]};
    }
    records.push_back(record);
  }
  if (records.size() < 2) return std::unexpected(EphemerisError::MissingSection{});
  return records;
}

// The first record that breaks the step of the first two (a step that is not positive breaks
// at record 2); the grid set below assumes every record keeps it.
std::optional<EphemerisError> uneven_spacing(const std::vector<Record>& records) {
  const double step = (records[1].jd - records[0].jd) * 86400.0;
  for (std::size_t k = 1; k < records.size(); ++k) {
    const double interval = (records[k].jd - records[k - 1].jd) * 86400.0;
    if (!(step > 0.0) || !(std::abs(interval - step) <= SPACING_TOLERANCE_SECONDS))
      return EphemerisError::UnevenSpacing{k + 1, interval, step};
  }
  return std::nullopt;
}

}  // namespace

std::expected<Ephemeris, EphemerisError> load_horizons_vector_table(const std::string& name,
                                                                    const std::filesystem::path& path) {
  auto read = read_records(path);
  if (!read) return std::unexpected(read.error());
  const std::vector<Record>& records = *read;
  if (auto uneven = uneven_spacing(records)) return std::unexpected(*uneven);

  auto finals = eop::load_finals_1980();
  if (!finals) return std::unexpected(EphemerisError::EarthOrientationUnavailable{finals.error()});
  const eop::Finals1980Table& table_1980 = **finals;
  // The table starts at its first record the Earth-orientation data cover: a file written from
  // an earlier date (the tables are commonly made from 2000 on, the orientation data may start
  // years later) loads from there instead of failing whole. Records before it that cannot even
  // be brought to UTC (before the leap-second table) are left out the same way.
  std::size_t first_index = 0;
  std::optional<CartesianState> first;
  for (; first_index < records.size(); ++first_index) {
    auto converted = convert(records[first_index], table_1980);
    if (auto* state = std::get_if<CartesianState>(&converted)) {
      first = std::move(*state);
      break;
    }
    if (auto* error = std::get_if<EphemerisError>(&converted);
        error && !std::holds_alternative<EphemerisError::Time>(error->value))
      return std::unexpected(*error);
  }
  if (!first)
    return std::unexpected(EphemerisError::OutsideEarthOrientation{
        records.front().jd - 2'400'000.5, records.back().jd - 2'400'000.5, table_1980.first_mjd, table_1980.last_mjd});
  Ephemeris table = Ephemeris::from_states(name, std::nullopt, std::move(*first), records.size() - first_index);

  // Callers that keep the table for the process load it through a load gate, which makes this
  // pool work safe from inside a parallel loop (see parallel/load_gate.hpp).
  std::optional<EphemerisError> failure;
  for (std::size_t begin = first_index + 1; begin < records.size() && !failure; begin += CHUNK) {
    const std::size_t count = std::min(CHUNK, records.size() - begin);
    auto chunk = parallel::map(count, [&](std::size_t i) { return convert(records[begin + i], table_1980); });
    bool covered = true;
    for (auto& converted : chunk) {
      if (auto* error = std::get_if<EphemerisError>(&converted)) {
        failure = *error;
        break;
      }
      if (std::holds_alternative<NotCovered>(converted)) {
        covered = false;
        break;
      }
      table.push_state(std::move(std::get<CartesianState>(converted)));
    }
    if (!covered) break;
  }
  if (failure) return std::unexpected(*failure);

  table.uniform_grid = UniformGrid{table.knots.front_epoch(), (records[1].jd - records[0].jd) * 86400.0, true};
  table.cached_radius_bounds = radius_bounds_of(table.knots);
  table.continuous_timeline = build_continuous_timeline(table.knots);
  return table;
}

}  // namespace nv
