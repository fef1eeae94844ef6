/*
 * Turns a satellite or a constellation into target ephemerides and passes them to the coverage
 * core for scoring or placement. Cheap refusals come first, then propagation, then the core call.
 * The tables stay in locals of the calling function, because the core receives raw pointers into
 * them. A grid request with a link budget, transmitters and sites goes through the placement
 * function with one sensor, and the first per-sensor grid of its report is the answer. Propagation
 * failures become text, while a stop request keeps its own error case.
 */
#include "events/coverage/coverage_entry_points.hpp"

#include <algorithm>

#include "bodies/constellation/member_ephemerides.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"
#include "propagation/work_limits.hpp"

namespace nv {
namespace {

using Cases = detail::CoverageErrorCases;

// The pointers refer to tables owned by the span's elements and keep nothing alive, so the owning
// vector must outlive each use of the result. Order is kept, so target k is table k.
std::vector<const Ephemeris*> pointers_to(std::span<const SharedEphemeris> tables) {
  std::vector<const Ephemeris*> pointers;
  pointers.reserve(tables.size());
  for (const SharedEphemeris& table : tables) pointers.push_back(&table.get());
  return pointers;
}

// Sites are part of the test because placement treats an empty site list as an error. With no
// sites the request goes the monostatic way instead and ends in an empty grid.
bool bistatic_route(std::span<const GeodeticPosition> sites, std::span<const Transmitter> transmitters,
                    const std::optional<BistaticLinkBudget>& link_budget) {
  return link_budget.has_value() && !transmitters.empty() && !sites.empty();
}

// The bistatic single-sensor grid: the first grid of a one-sensor co-located placement.
template <class Place>
std::expected<CoverageGrid, CoverageError> bistatic_single_grid(const Sensor& sensor, CoverageMetric metric,
                                                                std::uint32_t min_observations, Place&& place) {
  const PlacementOptions options{0.0, min_observations, metric, false};
  auto report = place(std::span<const Sensor>(&sensor, 1), options);
  if (!report) return std::unexpected(std::move(report.error()));
  // Checked before front(), which is undefined on an empty vector; a report without grids becomes
  // an error instead.
  if (report->per_sensor_grids.empty()) return std::unexpected(Cases::NoSingleGrid{});
  return std::move(report->per_sensor_grids.front());
}

}  // namespace

std::expected<Ephemeris, CoverageError> satellite_coverage_ephemeris(const Satellite& satellite,
                                                                     const ModifiedJulianDate& start,
                                                                     const ModifiedJulianDate& end, TimeSpan step) {
  // A reversed window would otherwise give every site a zero score instead of an error.
  if (end < start) return std::unexpected(Cases::ReversedSpan{});
  // The bound is tested before the copy and the propagation, so an oversized window costs no work.
  if (auto refusal = window_span_refusal(start, end)) return std::unexpected(Cases::Ephemeris{std::move(*refusal)});
  Satellite copy = satellite.copy_for_window(start, end);
  auto window = copy.propagate_window(start, end, step, ReferenceFrame::TEME);
  if (!window) {
    // A stop is reported as its own case and not as text, since CoverageError::interrupted and
    // error_kind decide by the case held.
    if (window.error().kind == PropagationErrorKind::Interrupted) return std::unexpected(Cases::Interrupted{});
    return std::unexpected(Cases::Ephemeris{window.error().to_string()});
  }
  if (!copy.ephemeris) return std::unexpected(Cases::Ephemeris{"failed to build satellite ephemeris for coverage"});
  SharedEphemeris table = std::move(*copy.ephemeris);
  // When this handle is the last owner, the table is moved out without copying. Otherwise another
  // holder still reads it, so moving would empty it under that holder, and the return below copies
  // instead.
  if (table.sole_owner()) return std::move(table.make_mut());
  return table.get();
}

std::expected<SensorPlacementReport, CoverageError> satellite_sensor_placement(
    const Satellite& satellite, std::span<const Sensor> sensors, std::span<const GeodeticPosition> sites,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step, const PlacementOptions& options,
    std::span<const Transmitter> transmitters, const std::optional<BistaticLinkBudget>& link_budget) {
  // Refused here, ahead of the propagation, because that is the expensive step and its result
  // would be thrown away.
  if (auto refusal = coverage_size_refusal(sensors.size(), sites.size())) return std::unexpected(std::move(*refusal));
  auto table = satellite_coverage_ephemeris(satellite, start, end, step);
  if (!table) return std::unexpected(std::move(table.error()));
  const Ephemeris* targets[] = {&*table};
  return optimize_sensor_locations(sensors, sites, targets, start, end, options, transmitters, link_budget);
}

std::expected<CoverageGrid, CoverageError> satellite_coverage_grid(
    const Satellite& satellite, const Sensor& sensor, std::span<const GeodeticPosition> sites,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step, CoverageMetric metric,
    std::uint32_t min_observations, std::span<const Transmitter> transmitters,
    const std::optional<BistaticLinkBudget>& link_budget) {
  if (bistatic_route(sites, transmitters, link_budget)) {
    // There is no size check or propagation on this path: satellite_sensor_placement does both,
    // and doing them here as well would propagate the satellite twice.
    return bistatic_single_grid(sensor, metric, min_observations, [&](auto sensors, const PlacementOptions& options) {
      return satellite_sensor_placement(satellite, sensors, sites, start, end, step, options, transmitters,
                                        link_budget);
    });
  }
  if (auto refusal = coverage_size_refusal(1, sites.size())) return std::unexpected(std::move(*refusal));
  auto table = satellite_coverage_ephemeris(satellite, start, end, step);
  if (!table) return std::unexpected(std::move(table.error()));
  const Ephemeris* targets[] = {&*table};
  return compute_coverage_grid(sensor, sites, targets, start, end, metric, min_observations);
}

std::expected<std::vector<SharedEphemeris>, CoverageError> constellation_coverage_targets(
    const Constellation& constellation, const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step) {
  if (end < start) return std::unexpected(Cases::ReversedSpan{});
  if (auto refusal = window_span_refusal(start, end)) return std::unexpected(Cases::Ephemeris{std::move(*refusal)});
  if (auto refusal = constellation.window_refusal(start, end, step))
    return std::unexpected(Cases::Ephemeris{std::move(*refusal)});
  auto members = member_ephemerides_over_window(constellation, start, end, step);
  // A list gathered under a stop request is discarded, since the loop below could not tell a
  // cut-short list from a full one.
  if (parallel::stop_requested()) return std::unexpected(Cases::Interrupted{});
  // Member-id order, so that sums over targets do not follow the table's hashing.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SharedEphemeris> tables;
  tables.reserve(members.size());
  // An entry is a failure, which is logged and left out, a table that is already shared, whose
  // handle is moved, or a plain Ephemeris, which is wrapped in a new handle. With five members of
  // which one fails, four tables come back and the call still succeeds. If none is left, the grid
  // functions score each site zero.
  for (auto& [id, entry] : members) {
    if (auto* failed = std::get_if<MemberEphemerisFailed>(&entry)) {
      NV_DEBUG(CONSTELLATION_LOG_TARGET, "Skipped satellite in coverage: {}", failed->message);
    } else if (auto* cached = std::get_if<SharedEphemeris>(&entry)) {
      tables.push_back(std::move(*cached));
    } else {
      tables.emplace_back(std::move(std::get<Ephemeris>(entry)));
    }
  }
  return tables;
}

std::expected<CoverageGrid, CoverageError> constellation_coverage_grid(
    const Constellation& constellation, const Sensor& sensor, std::span<const GeodeticPosition> sites,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step, CoverageMetric metric,
    std::uint32_t min_observations, std::span<const Transmitter> transmitters,
    const std::optional<BistaticLinkBudget>& link_budget) {
  if (bistatic_route(sites, transmitters, link_budget)) {
    return bistatic_single_grid(sensor, metric, min_observations, [&](auto sensors, const PlacementOptions& options) {
      return constellation_sensor_placement(constellation, sensors, sites, start, end, step, options, transmitters,
                                            link_budget);
    });
  }
  // A one-sensor call of the plural form, so both share one code path and agree in their scores. A
  // successful result holds one grid per sensor, which makes front() valid.
  auto grids = constellation_coverage_grids(constellation, std::span<const Sensor>(&sensor, 1), sites, start, end, step,
                                            metric, min_observations);
  if (!grids) return std::unexpected(std::move(grids.error()));
  return std::move(grids->front());
}

std::expected<std::vector<CoverageGrid>, CoverageError> constellation_coverage_grids(
    const Constellation& constellation, std::span<const Sensor> sensors, std::span<const GeodeticPosition> sites,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step, CoverageMetric metric,
    std::uint32_t min_observations) {
  if (auto refusal = coverage_size_refusal(sensors.size(), sites.size())) return std::unexpected(std::move(*refusal));
  auto tables = constellation_coverage_targets(constellation, start, end, step);
  if (!tables) return std::unexpected(std::move(tables.error()));
  const auto targets = pointers_to(*tables);
  return compute_coverage_grids(sensors, sites, targets, start, end, metric, min_observations);
}

std::expected<SensorPlacementReport, CoverageError> constellation_sensor_placement(
    const Constellation& constellation, std::span<const Sensor> sensors, std::span<const GeodeticPosition> sites,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step, const PlacementOptions& options,
    std::span<const Transmitter> transmitters, const std::optional<BistaticLinkBudget>& link_budget) {
  // Same order as for one satellite: size, then targets, then placement. The targets arrive in
  // member-id order, so placement sees them in the same order on each run.
  if (auto refusal = coverage_size_refusal(sensors.size(), sites.size())) return std::unexpected(std::move(*refusal));
  auto tables = constellation_coverage_targets(constellation, start, end, step);
  if (!tables) return std::unexpected(std::move(tables.error()));
  const auto targets = pointers_to(*tables);
  return optimize_sensor_locations(sensors, sites, targets, start, end, options, transmitters, link_budget);
}

}  // namespace nv
