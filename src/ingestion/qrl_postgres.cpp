/*
 * Converts data-frame rows into domain objects along two independent paths. The observation path
 * resolves its columns once, then turns each row, in parallel, into checked plain fields and from
 * those into an observation with the sensor's site as its origin. The element-set path walks the
 * rows serially to gather parsed TLEs by qrl_id, bounds the size of the requested grid, and only
 * then builds the satellites in parallel and collects them in group order. Both paths hand errors
 * back as values and give up when a stop is requested; purge_on_fail applies to the element-set
 * path alone.
 */
#include "ingestion/qrl_postgres.hpp"

#include <fmt/format.h>

#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/parse.hpp"
#include "core/constants.hpp"
#include "elements/geodetic.hpp"
#include "estimation/observation/record_values.hpp"
#include "ingestion/elset_groups.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"
#include "parallel/until_error.hpp"
#include "propagation/work_limits.hpp"

namespace nv {

// The same names are written out again in the lookup table of qrl_postgres_observations, so a
// renamed or added column has to change in both places.
const std::vector<std::string_view> QRL_OBSERVATION_COLUMNS = {"id",
                                                               "epoch",
                                                               "right_ascension",
                                                               "declination",
                                                               "range",
                                                               "visual_magnitude",
                                                               "radar_cross_section",
                                                               "sensor_id",
                                                               "provider_id",
                                                               "qrl_id",
                                                               "sensor_latitude",
                                                               "sensor_longitude",
                                                               "sensor_altitude"};
// The positions matter: qrl_postgres_constellation looks these up by index, requires the first
// three and treats the fourth, the name, as optional.
const std::vector<std::string_view> QRL_ELSET_COLUMNS = {"qrl_id", "elset_line_1", "elset_line_2", "name"};

namespace {

// Every failure of a frame or a row is a fault of the caller's data.
std::unexpected<Error> Unexpected(std::string text) {
  return std::unexpected(Error::invalid_argument(std::move(text)));
}

using constants::HALF_PI;

// The Modified Julian Date of 1970-01-01, which turns a count of days since the Unix epoch into an
// MJD day.
constexpr std::int64_t UNIX_EPOCH_MJD = 40'587;

// DEFAULT_ANGULAR_NOISE_RAD and DEFAULT_RANGE_NOISE_KM of the constants module.
constexpr double DEFAULT_ANGULAR_NOISE_RAD = VELDA_DEFAULT_ANGULAR_NOISE;
constexpr double DEFAULT_RANGE_NOISE_KM = VELDA_DEFAULT_RANGE_NOISE;

// Rewrites a zero offset as "Z" before parsing, and turns the parser's own error type into an
// invalid-argument error so that epoch faults read like the other faults of a cell.
std::expected<ModifiedJulianDate, Error> parse_epoch_text(std::string_view text) {
  auto epoch = ModifiedJulianDate::from_string_with_suffix(normalize_epoch_text(text));
  if (!epoch) return Unexpected(epoch.error().to_string());
  return *epoch;
}

// Non-owning pointers, filled once by qrl_postgres_observations before the parallel part and only
// read by the row workers after that. The table must therefore stay alive and unchanged for the
// whole call.
struct ObservationColumns {
  const FrameColumn* id;
  const FrameColumn* epoch;
  const FrameColumn* right_ascension;
  const FrameColumn* declination;
  const FrameColumn* range;
  const FrameColumn* visual_magnitude;
  const FrameColumn* radar_cross_section;
  const FrameColumn* sensor_id;
  const FrameColumn* provider_id;
  const FrameColumn* qrl_id;
  const FrameColumn* sensor_latitude;
  const FrameColumn* sensor_longitude;
  const FrameColumn* sensor_altitude;
};

// The values of one row, owned apart from the table, on their way from parse_observation_row to
// build_observation. The measurements are optional, while the id, the epoch and the whole sensor
// site must be there.
struct ObservationRowFields {
  std::string id;
  ModifiedJulianDate epoch;
  std::optional<double> right_ascension, declination, range, visual_magnitude, radar_cross_section;
  std::string sensor_id;
  std::optional<std::string> provider_id, qrl_id;
  double sensor_latitude = 0.0, sensor_longitude = 0.0, sensor_altitude = 0.0;
};

// Stores the value of a read or returns its error from the enclosing function, so it fits only in
// functions that return an expected with the same Error. The first failing read ends the row,
// which makes the order of the reads decide which fault is reported when a row has several.
#define NV_READ_FIELD(target, expr)                                         \
  do {                                                                      \
    auto read_value = (expr);                                               \
    if (!read_value) return std::unexpected(std::move(read_value.error())); \
    target = std::move(*read_value);                                        \
  } while (false)

// Reads all cells first and checks their ranges afterwards, so a cell that cannot be read is
// reported ahead of an out-of-range value in an earlier column. Columns passed by dereference are
// the ones that qrl_postgres_observations looks up as required.
std::expected<ObservationRowFields, Error> parse_observation_row(const ObservationColumns& c, std::size_t r) {
  ObservationRowFields f;
  NV_READ_FIELD(f.id, required_text(*c.id, r));
  NV_READ_FIELD(f.epoch, epoch_from_cell(*c.epoch, r));
  NV_READ_FIELD(f.right_ascension, optional_number(c.right_ascension, r));
  NV_READ_FIELD(f.declination, optional_number(c.declination, r));
  NV_READ_FIELD(f.range, optional_number(c.range, r));
  NV_READ_FIELD(f.visual_magnitude, optional_number(c.visual_magnitude, r));
  NV_READ_FIELD(f.radar_cross_section, optional_number(c.radar_cross_section, r));
  NV_READ_FIELD(f.sensor_id, required_text(*c.sensor_id, r));
  NV_READ_FIELD(f.provider_id, optional_text(c.provider_id, r));
  NV_READ_FIELD(f.qrl_id, optional_text(c.qrl_id, r));
  NV_READ_FIELD(f.sensor_latitude, required_number(*c.sensor_latitude, r));
  NV_READ_FIELD(f.sensor_longitude, required_number(*c.sensor_longitude, r));
  NV_READ_FIELD(f.sensor_altitude, required_number(*c.sensor_altitude, r));
  // An infinite or NaN value (PostgreSQL stores 'NaN' and 'Infinity' in numeric and float
  // columns), a declination or latitude beyond the pole, a negative range or a site far off the
  // Earth would give an observer or a measurement that is no place and no direction at all. A
  // pole held in a 32-bit float column (a PostgreSQL REAL) or a decimal column (a NUMERIC) reads
  // back just beyond π/2 and is still the pole; the other bounds (0, -12 and 1,500,000 km) are
  // exact 32-bit floats and exact, or rounded inwards, at any decimal scale.
  RecordValues check(f.id);
  // Right ascension and longitude need only be finite, because an angle past a full turn still
  // names a direction. The two limits at the pole go through column_limit, since the slack they
  // need depends on how the column stores its numbers.
  check.finite("right_ascension", f.right_ascension)
      .within("declination", f.declination, column_limit(c.declination, HALF_PI), "-π/2 to π/2 rad")
      .non_negative("range", f.range)
      .within("sensor_latitude", f.sensor_latitude, column_limit(c.sensor_latitude, HALF_PI), "-π/2 to π/2 rad")
      .finite("sensor_longitude", f.sensor_longitude)
      .site_altitude("sensor_altitude", f.sensor_altitude);
  if (check.refusal()) return Unexpected(*check.refusal());
  return f;
}

#undef NV_READ_FIELD

// Takes the fields by value because the id, sensor and satellite texts are moved out of them. The
// row index serves only the error text.
std::expected<Observation, Error> build_observation(ObservationRowFields f, std::size_t r) {
  // The site is placed in the Earth-fixed frame and then carried to TEME at the row's own epoch,
  // so that the origin and the measured angles are expressed in one frame at one instant.
  const CartesianState site{f.epoch,
                            itrf_position_from_geodetic({f.sensor_latitude, f.sensor_longitude, f.sensor_altitude}),
                            CartesianVector{}, std::nullopt, ReferenceFrame::ITRF};
  auto origin = site.to_reference_frame(ReferenceFrame::TEME, PerformancePriority::Balanced);
  if (!origin) return Unexpected(fmt::format("failed to build QRL PostgreSQL row {}: {}", r, origin.error().message()));
  Sensor sensor;
  sensor.id = std::move(f.sensor_id);
  // Noise is set only for what the row measures. One angle is enough for the angular noise, so a
  // row with just a range gets a range noise and leaves the angular noise as the Sensor was
  // constructed.
  if (f.right_ascension || f.declination) sensor.angular_noise = DEFAULT_ANGULAR_NOISE_RAD;
  if (f.range) sensor.range_noise = DEFAULT_RANGE_NOISE_KM;
  TopocentricElements elements;
  elements.right_ascension = f.right_ascension;
  elements.declination = f.declination;
  elements.range = f.range;
  Observation observation{std::move(f.id), std::move(sensor),
                          TopocentricState(elements, *origin, f.epoch, ReferenceFrame::TEME)};
  // The two ids play different parts: qrl_id becomes the satellite observed and provider_id the
  // satellite expected. Swapping them would still compile, as both are optional texts.
  observation.observed_satellite_id = std::move(f.qrl_id);
  observation.expected_satellite_id = std::move(f.provider_id);
  observation.visual_magnitude = f.visual_magnitude;
  observation.radar_cross_section = f.radar_cross_section;
  observation.light_time_correction = true;
  return observation;
}

// A failure and not an invalid argument, since a stop says nothing about the caller's data. Both
// conversion paths return this same error.
Error interrupted() { return Error::failure("data-frame ingestion was interrupted"); }

}  // namespace

// Works byte by byte. Bytes from 0x80 up are copied unchanged, so UTF-8 text stays readable, while
// a control byte such as 0x1b becomes the four characters \x1b.
std::string escaped_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Compared as unsigned, because where char is signed a UTF-8 byte would be negative, fall
    // below 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += ch;
  }
  return out;
}

// For example " 2024-01-01 00:00:00+00 " becomes "2024-01-01 00:00:00Z". Text with another offset,
// or with none, is only trimmed and left for the parser to judge.
std::string normalize_epoch_text(std::string_view text) {
  std::string out(trim_unicode(text));
  for (const std::string_view suffix : {"+00:00", "+0000", "+00"}) {
    if (out.ends_with(suffix)) {
      out.resize(out.size() - suffix.size());
      out += 'Z';
      // At most one suffix is replaced; without the break the loop would go on testing text that
      // already ends in "Z".
      break;
    }
  }
  return out;
}

std::expected<ModifiedJulianDate, Error> epoch_from_cell(const FrameColumn& column, std::size_t row) {
  // The cell check has to come first, because the null test and the direct read of the stored
  // count below both index the column by this row.
  if (auto in = check_cell(column, row); !in) return std::unexpected(in.error());
  if (column.is_null(row)) return Unexpected("epoch must not be null");
  if (column.kind == CellKind::Datetime) {
    // Nanoseconds per stored unit; a unit that is not seconds, milliseconds or microseconds is
    // taken as nanoseconds already.
    const std::int64_t scale = column.unit == FrameTimeUnit::Second  ? 1'000'000'000
                               : column.unit == FrameTimeUnit::Milli ? 1'000'000
                               : column.unit == FrameTimeUnit::Micro ? 1'000
                                                                     : 1;
    std::int64_t n = 0;
    // A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970. A seconds
    // cell of 10,000,000,000 would need 10^19 ns, above the limit of about 9.22 × 10^18, and is
    // refused instead of wrapping.
    if (__builtin_mul_overflow(column.ints[row], scale, &n)) return Unexpected("epoch overflows nanosecond range");
    std::int64_t days = n / NANOSECONDS_PER_DAY;
    std::int64_t ns = n % NANOSECONDS_PER_DAY;
    // Division truncates towards zero, so an instant before 1970 leaves a negative remainder. A
    // count of -1 ns gives day 0 and -1 ns, which is shifted to day -1 and 86,399,999,999,999 ns,
    // that is MJD 40586.
    if (ns < 0) {
      ns += NANOSECONDS_PER_DAY;
      --days;
    }
    return ModifiedJulianDate(days + UNIX_EPOCH_MJD, ns, TimeSystem::UTC);
  }
  if (column.kind == CellKind::Text) return parse_epoch_text(column.text(row));
  return parse_epoch_text(cell_display_text(column, row));
}

std::expected<std::vector<Observation>, Error> qrl_postgres_observations(const FrameTable& table) {
  ObservationColumns c{};
  // Pairs each column name with the slot it fills, so that one loop does all lookups and a missing
  // required column is reported in this order.
  const std::pair<std::string_view, const FrameColumn**> order[] = {{"id", &c.id},
                                                                    {"epoch", &c.epoch},
                                                                    {"right_ascension", &c.right_ascension},
                                                                    {"declination", &c.declination},
                                                                    {"range", &c.range},
                                                                    {"visual_magnitude", &c.visual_magnitude},
                                                                    {"radar_cross_section", &c.radar_cross_section},
                                                                    {"sensor_id", &c.sensor_id},
                                                                    {"provider_id", &c.provider_id},
                                                                    {"qrl_id", &c.qrl_id},
                                                                    {"sensor_latitude", &c.sensor_latitude},
                                                                    {"sensor_longitude", &c.sensor_longitude},
                                                                    {"sensor_altitude", &c.sensor_altitude}};
  for (const auto& [name, slot] : order) {
    // The prefix test also covers the three site coordinates. This set must contain every column
    // that parse_observation_row dereferences, since those reads have no path for an absent
    // column.
    const bool required = name == "id" || name == "epoch" || name == "sensor_id" || name.starts_with("sensor_");
    auto found = column_lookup(table, name, required);
    if (!found) return std::unexpected(std::move(found.error()));
    *slot = *found;
  }
  auto rows = parallel::try_map_until_error(
      table.height,
      [&](std::size_t r) -> std::expected<Observation, Error> {
        auto fields = parse_observation_row(c, r);
        if (!fields)
          return std::unexpected(Error::invalid_argument(
              fmt::format("failed to parse QRL PostgreSQL row {}: {}", r, fields.error().message())));
        auto observation = build_observation(std::move(*fields), r);
        // Passed on unchanged, because build_observation has already put the row index in its
        // text; parse errors get theirs just above.
        if (!observation) return std::unexpected(std::move(observation.error()));
        return std::move(*observation);
      },
      interrupted);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::move(*rows);
}

// Works in phases: group the rows, drop the failed groups, bound the request, build, collect. The
// purge option covers element sets that do not parse and satellites that do not build; a required
// cell that cannot be read ends the call either way.
std::expected<Constellation, Error> qrl_postgres_constellation(const FrameTable& table,
                                                               const QrlElsetRequest& request) {
  const FrameColumn* columns[4] = {};
  for (std::size_t k = 0; k < 4; ++k) {
    auto found = column_lookup(table, QRL_ELSET_COLUMNS[k], k < 3);
    if (!found) return std::unexpected(std::move(found.error()));
    columns[k] = *found;
  }
  // Groups in first-appearance order, so the group reported for a failure is the same in every
  // run and for every thread count. The first row of an id names its group.
  ElsetGroupTable elset_groups;
  std::unordered_map<std::string, std::optional<std::string>> elset_group_names;
  std::unordered_set<std::string> failed;
  for (std::size_t r = 0; r < table.height; ++r) {
    if (parallel::stop_requested()) return std::unexpected(interrupted());
    auto qrl_id = required_text(*columns[0], r);
    if (!qrl_id) return std::unexpected(std::move(qrl_id.error()));
    auto line_1 = required_text(*columns[1], r);
    if (!line_1) return std::unexpected(std::move(line_1.error()));
    auto line_2 = required_text(*columns[2], r);
    if (!line_2) return std::unexpected(std::move(line_2.error()));
    auto name = optional_text(columns[3], r);
    if (!name) return std::unexpected(std::move(name.error()));
    // Keeps the entry of the first row even when its name is null, so a name that appears only on
    // a later row of the same id is not picked up.
    elset_group_names.try_emplace(*qrl_id, std::move(*name));
    elset_groups.open(*qrl_id);
    auto tle = TLE::parse_entry(std::nullopt, *line_1, *line_2);
    if (!tle) {
      if (!request.purge_on_fail)
        return std::unexpected(Error::invalid_argument(
            fmt::format("failed to parse element set for qrl_id {} (row {}): {}", *qrl_id, r, tle.error().message())));
      // One bad element set condemns its whole identifier: if the third of five rows does not
      // parse, none of the five is used.
      failed.insert(*qrl_id);
      continue;
    }
    elset_groups.append(*qrl_id, std::move(*tle));
  }
  // Erased only after the loop, because later rows of a failed id that do parse are still appended
  // to its group.
  for (const std::string& id : failed) elset_groups.erase(id);
  std::vector<NamedElsetGroup> kept;
  // The size is read here, before the table is moved into the walk.
  kept.reserve(elset_groups.size());
  ElsetGroupsWithNames walk(std::move(elset_groups), elset_group_names);
  while (auto group = walk.elset_groups_with_names_next()) kept.push_back(std::move(*group));
  // Failed ids are no longer among the kept ones, so the sum counts each id once. With 10 ids, 2
  // lost in parsing and 1 in building, kept is 8, total is 10 and the summary reports 7 of 10
  // built, 3 dropped.
  const std::size_t total = kept.size() + failed.size();

  // Every group caches the whole grid, so the request is bounded before any is built.
  auto window = request.end.difference(request.start);
  if (!window) return std::unexpected(Error::from(window.error()));
  const double span = window->in_seconds();
  const std::uint64_t epochs = window_epoch_count(span, request.step.in_seconds());
  // Only the groups still to be built count towards the bound, not those already dropped.
  if (auto refusal = window_size_refusal(epochs, kept.size()))
    return std::unexpected(Error::invalid_argument(std::move(*refusal)));

  using Built = std::expected<Satellite, Error>;
  // Each slot keeps its own satellite or error instead of ending the map at the first failure, so
  // the loop below can apply purge_on_fail in group order, whichever thread finished first.
  std::vector<Built> built = parallel::map(kept.size(), [&](std::size_t k) -> Built {
    if (parallel::stop_requested()) return std::unexpected(interrupted());
    auto satellite =
        Satellite::from_tles(kept[k].id, kept[k].rows, request.start, request.end, request.step, request.frame);
    if (!satellite) return std::unexpected(Error::from(satellite.error()));
    satellite->name = kept[k].name;
    return std::move(*satellite);
  });
  // Has to precede the collection. A stop leaves interruption errors in the slots, and with
  // purge_on_fail set they would pass for bad groups and yield a partial constellation as if it
  // were a success.
  if (parallel::stop_requested()) return std::unexpected(interrupted());

  Constellation constellation = Constellation::create();
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (built[k]) {
      constellation.members.insert_or_assign(kept[k].id, std::move(*built[k]));
      continue;
    }
    // Without purging, the first failing group in first-appearance order is the one reported.
    if (!request.purge_on_fail)
      return std::unexpected(Error::invalid_argument(
          fmt::format("failed to build ephemeris for qrl_id {}: {}", kept[k].id, built[k].error().message())));
    NV_DEBUG(QRL_POSTGRES_LOG_TARGET, "qrl_postgres_elset_df_to_constellation: dropping qrl_id {}: {}",
             escaped_for_log(kept[k].id), built[k].error().message());
  }
  const std::size_t members = constellation.members.size();
  if (members == total)
    NV_INFO(QRL_POSTGRES_LOG_TARGET, "qrl_postgres elset constellation: {}/{} satellites built", total, total);
  else
    NV_WARN(QRL_POSTGRES_LOG_TARGET, "qrl_postgres elset constellation: {}/{} satellites built, {} dropped", members,
            total, total - members);
  // The same start, end, step and frame that each satellite was built with, so the declared window
  // describes the grid the members hold.
  constellation.cache_window = {request.start, request.end, request.step, request.frame, std::nullopt};
  return constellation;
}

}  // namespace nv
