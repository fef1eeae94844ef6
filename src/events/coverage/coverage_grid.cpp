/*
 * Scores ground sites by the access windows that a sensor placed there has to the targets.
 * compute_coverage_grids first refuses oversized and reversed requests, then builds the shared
 * samples, evaluates the (sensor, site) pairs on the pool and reduces the records to one grid per
 * sensor. The records lie sensor-major in one flat vector, and the writer and the scorer must use
 * the same index formula. A failure at one site costs that site its score but not the call, while
 * a stop request ends the whole call.
 */
#include "events/coverage/coverage_grid.hpp"

#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "core/assertion.hpp"
#include "access/earth_fixed_observer.hpp"
#include "access/access_windows.hpp"
#include "core/constants.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

using Cases = detail::CoverageErrorCases;

using constants::RAD_TO_DEG;

// Days and nanoseconds are subtracted before the conversion to double, so the large day number
// costs no precision. The nanosecond difference may be negative: a window from 23:59:00 to
// 00:01:00 the next day gives 86400 + (60 - 86340) = 120 s.
double window_seconds(const SensorAccess& window) {
  return static_cast<double>(window.end_epoch.days() - window.start_epoch.days()) * 86400.0 +
         static_cast<double>(window.end_epoch.nanoseconds() - window.start_epoch.nanoseconds()) * 1e-9;
}

// The gate of the bistatic test: each transmitter's Earth-fixed site and the square root of its
// largest closing (Rt·Rr)² [km²].
BistaticGate bistatic_gate(const BistaticInputs& bistatic) {
  // The three lists run in parallel, index i being transmitter i. The link budget is dereferenced
  // unchecked, so the caller must have tested active() first.
  BistaticGate gate;
  for (const Transmitter& transmitter : bistatic.transmitters) {
    gate.itrf_positions.push_back(itrf_position_from_geodetic(transmitter.position.coordinates()).to_eigen());
    gate.max_range_products.push_back(std::sqrt(bistatic.link_budget->max_range_product_squared(transmitter)));
    gate.minimum_elevations.push_back(transmitter.minimum_elevation);
  }
  return gate;
}

}  // namespace

std::string CoverageError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Cases::ReversedSpan>) {
          return "start epoch must be <= end epoch";
        } else if constexpr (std::is_same_v<T, Cases::Grid> || std::is_same_v<T, Cases::Observer>) {
          return e.error.to_string();
        } else if constexpr (std::is_same_v<T, Cases::NoSensors>) {
          return "optimize_sensor_locations requires at least one sensor";
        } else if constexpr (std::is_same_v<T, Cases::NoSites>) {
          return "optimize_sensor_locations requires at least one candidate site";
        } else if constexpr (std::is_same_v<T, Cases::TooFewSites>) {
          return fmt::format("multisite placement needs at least as many sites ({}) as sensors ({})", e.sites,
                             e.sensors);
        } else if constexpr (std::is_same_v<T, Cases::TooManyPairs>) {
          return fmt::format("a coverage request of {} sensors at {} sites exceeds the limit of {} sensor-site pairs",
                             e.sensors, e.sites, COVERAGE_MAX_PAIRS);
        } else if constexpr (std::is_same_v<T, Cases::NoSingleGrid>) {
          return "single-sensor coverage grid was not produced";
        } else if constexpr (std::is_same_v<T, Cases::Ephemeris>) {
          return e.text;
        } else {
          // Interrupted is the one case left. A case added to the variant needs its own branch
          // above, or it would print this text.
          return "interrupted";
        }
      },
      value);
}

bool CoverageError::interrupted() const { return std::holds_alternative<Cases::Interrupted>(value); }

CoverageGrid CoverageGrid::from_arrays(std::span<const GeodeticPosition> sites, std::vector<double> scores) {
  check_invariant(scores.size() == sites.size(), "CoverageGrid arrays must be equal length");
  CoverageGrid grid;
  grid.latitudes.reserve(sites.size());
  grid.longitudes.reserve(sites.size());
  for (const GeodeticPosition& site : sites) {
    grid.latitudes.push_back(site.latitude * RAD_TO_DEG);
    grid.longitudes.push_back(site.longitude * RAD_TO_DEG);
  }
  grid.scores = std::move(scores);
  return grid;
}

// Integer division makes the bound exact: for 3 sensors 2'000'000 / 3 is 666'666, so 666'666 sites
// pass with 1'999'998 pairs and 666'667 are refused with 2'000'001. Zero sensors skip the division
// and are not refused.
std::optional<CoverageError> coverage_size_refusal(std::size_t sensors, std::size_t sites) {
  // Compared by division, so that no product can wrap.
  if (sensors != 0 && sites > COVERAGE_MAX_PAIRS / sensors) return CoverageError(Cases::TooManyPairs{sensors, sites});
  return std::nullopt;
}

SensorConstraints steerable_constraints(const SensorConstraints& constraints) {
  SensorConstraints widened = constraints;
  widened.maximum_target_angle = std::numbers::pi;
  return widened;
}

double coverage_score(const SiteCoverage& coverage, CoverageMetric metric) {
  switch (metric) {
    case CoverageMetric::PassCount:
      return static_cast<double>(coverage.pass_count);
    case CoverageMetric::TotalAccessTime:
      return coverage.total_access_time;
    case CoverageMetric::UniqueThenAccessTime:
      return coverage.covered_access_time;
    case CoverageMetric::UniqueSatellitesCovered:
    case CoverageMetric::MultiSensorCoverage:
    case CoverageMetric::TotalVisibilitiesThenAccessTime:
      // The break leads to the covered count below, which these three metrics share, so a single
      // site's score is the same under each of them.
      break;
  }
  return static_cast<double>(coverage.covered_satellite_ids.size());
}

std::expected<Ephemeris, Error> coverage_observer(const GeodeticPosition& site, const SharedAccessGrid* shared,
                                                  const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  const CartesianState fixed = site.site_state(start);
  if (shared != nullptr) return earth_fixed_observer_states_at(fixed, *shared);
  return earth_fixed_observer_ephemeris(fixed, start, end);
}

std::expected<SiteCoverage, CoverageError> evaluate_site_coverage(
    const Ephemeris& observer, const SensorConstraints& constraints, std::span<const Ephemeris* const> targets,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, std::uint32_t min_observations,
    const SharedAccessGrid* shared, const BistaticInputs& bistatic) {
  // The gate lives in this frame, and gate_ptr stays null for a monostatic evaluation. The gate
  // goes into both the sampling and the window search, so the two agree on the transmitters.
  std::optional<BistaticGate> gate;
  if (bistatic.active()) gate = bistatic_gate(bistatic);
  const BistaticGate* gate_ptr = gate ? &*gate : nullptr;
  // Shadow is asked for only when the constraints forbid an eclipsed sensor; otherwise the samples
  // need not hold it.
  const bool shadow = !constraints.allow_sensor_eclipse;

  std::optional<SensorAccessGrid> grid;
  // The shared grid brings its own epochs, so start and end are read only in the other branch,
  // which is also the one that tests their order.
  if (shared != nullptr) {
    grid.emplace(SensorAccessGrid::sample_shadow(observer, *shared, gate_ptr, shadow));
  } else {
    if (end < start) return std::unexpected(Cases::ReversedSpan{});
    auto owned = build_owned_access_grid(
        observer, start, end,
        gate ? std::optional<std::span<const Eigen::Vector3d>>(gate->itrf_positions) : std::nullopt, shadow);
    if (!owned) return std::unexpected(Cases::Grid{std::move(owned.error())});
    grid.emplace(std::move(*owned));
  }
  // The zenith bore: the boresight cone is π wide, so only its presence matters.
  std::vector<std::optional<Eigen::Vector3d>> bores(grid->observer_positions.begin(), grid->observer_positions.end());

  SiteCoverage coverage;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    if (parallel::stop_requested()) return std::unexpected(Cases::Interrupted{});
    if (targets[k] == nullptr) continue;
    // Precomputed positions are matched by index. If the shared grid holds fewer entries than
    // there are targets, null is passed and access_windows has the target's ephemeris to work
    // from.
    const std::vector<Eigen::Vector3d>* positions =
        shared != nullptr && k < shared->body_positions.size() ? &shared->body_positions[k] : nullptr;
    const SensorAccessReport report =
        access_windows(observer, *grid, bores, *targets[k], constraints, positions, gate_ptr);
    const auto n = static_cast<std::uint32_t>(report.accesses.size());
    double seconds = 0.0;
    for (const SensorAccess& window : report.accesses) seconds += window_seconds(window);
    coverage.pass_count += n;
    coverage.total_access_time += seconds;
    // Example with min_observations = 2: target A has windows of 300 s and 240 s, target B one of
    // 600 s. The pass count becomes 3 and the total 1140 s, but A alone is covered, with 540 s.
    if (n >= min_observations) {
      coverage.covered_access_time += seconds;
      // With min_observations = 0 a target without windows gets this far, and the test keeps
      // front() off an empty list.
      if (n >= 1) coverage.covered_satellite_ids.insert(report.accesses.front().target_id);
    }
  }
  return coverage;
}

std::expected<std::vector<SiteCoverage>, CoverageError> coverage_records(
    std::span<const Sensor> sensors, std::span<const GeodeticPosition> sites, std::span<const Ephemeris* const> targets,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, std::uint32_t min_observations,
    const SharedAccessGrid* shared, const BistaticInputs& bistatic, const char* log_target) {
  if (auto refusal = coverage_size_refusal(sensors.size(), sites.size())) return std::unexpected(std::move(*refusal));
  std::vector<SensorConstraints> constraints;
  constraints.reserve(sensors.size());
  for (const Sensor& sensor : sensors) constraints.push_back(steerable_constraints(sensor.constraints));

  // Each slot starts as the zero record, so a pair that is skipped or fails needs no further
  // write.
  std::vector<SiteCoverage> records(sensors.size() * sites.size());
  // Site-major on the pool: each task builds its site's observer once and evaluates every
  // sensor there, so no more observers are alive than there are threads.
  parallel::for_each(sites.size(), [&](std::size_t l) {
    if (parallel::stop_requested()) return;
    const GeodeticPosition& site = sites[l];
    const auto observer = coverage_observer(site, shared, start, end);
    if (!observer) {
      NV_DEBUG(log_target, "coverage: skipping site {}: {}", site.id, observer.error().to_string());
      return;
    }
    for (std::size_t s = 0; s < sensors.size(); ++s) {
      auto coverage =
          evaluate_site_coverage(*observer, constraints[s], targets, start, end, min_observations, shared, bistatic);
      if (coverage) {
        // Each pair has a slot of its own, so tasks write without a lock. With 2 sensors and 3
        // sites, sensor 1 at site 2 goes to 1 × 3 + 2 = 5.
        records[s * sites.size() + l] = std::move(*coverage);
      } else if (!coverage.error().interrupted()) {
        NV_DEBUG(log_target, "coverage: skipping site {}: {}", site.id, coverage.error().to_string());
      }
    }
  });
  // Without this, records left at zero by a stop would pass for sites without coverage.
  if (parallel::stop_requested()) return std::unexpected(Cases::Interrupted{});
  return records;
}

std::expected<std::optional<SharedAccessGrid>, CoverageError> coverage_shared_grid(
    std::span<const Ephemeris* const> targets, std::span<const GeodeticPosition> transmitter_sites,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, const char* log_target, const char* what) {
  auto grid = build_shared_access_grid(targets, transmitter_sites, start, end);
  if (grid) return std::optional<SharedAccessGrid>(std::move(*grid));
  // A stop must not be taken for a grid that cannot be built, or the caller would carry on and let
  // the sites sample on their own.
  if (std::holds_alternative<detail::AccessGridErrorCases::Interrupted>(grid.error().value))
    return std::unexpected(Cases::Interrupted{});
  NV_DEBUG(log_target, "{}: shared access context unavailable: {}", what, grid.error().to_string());
  return std::optional<SharedAccessGrid>();
}

// The records must hold sensors × sites.size() entries in the order written by coverage_records;
// the index is not checked.
std::vector<CoverageGrid> score_coverage_rows(std::span<const SiteCoverage> records, std::size_t sensors,
                                              std::span<const GeodeticPosition> sites, CoverageMetric metric) {
  std::vector<CoverageGrid> grids;
  grids.reserve(sensors);
  for (std::size_t s = 0; s < sensors; ++s) {
    std::vector<double> scores;
    scores.reserve(sites.size());
    for (std::size_t l = 0; l < sites.size(); ++l)
      scores.push_back(coverage_score(records[s * sites.size() + l], metric));
    grids.push_back(CoverageGrid::from_arrays(sites, std::move(scores)));
  }
  return grids;
}

std::expected<CoverageGrid, CoverageError> compute_coverage_grid(const Sensor& sensor,
                                                                 std::span<const GeodeticPosition> sites,
                                                                 std::span<const Ephemeris* const> targets,
                                                                 const ModifiedJulianDate& start,
                                                                 const ModifiedJulianDate& end, CoverageMetric metric,
                                                                 std::uint32_t min_observations) {
  auto grids =
      compute_coverage_grids(std::span<const Sensor>(&sensor, 1), sites, targets, start, end, metric, min_observations);
  if (!grids) return std::unexpected(std::move(grids.error()));
  // One sensor yields one grid even when there are no sites, so front() has something to return.
  return std::move(grids->front());
}

std::expected<std::vector<CoverageGrid>, CoverageError> compute_coverage_grids(
    std::span<const Sensor> sensors, std::span<const GeodeticPosition> sites, std::span<const Ephemeris* const> targets,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, CoverageMetric metric,
    std::uint32_t min_observations) {
  // Tested again in coverage_records, but here it comes before the shared grid is built.
  if (auto refusal = coverage_size_refusal(sensors.size(), sites.size())) return std::unexpected(std::move(*refusal));
  // Without this the shared grid's refusal is only logged and every site scores zero.
  if (end < start) return std::unexpected(Cases::ReversedSpan{});
  auto shared = coverage_shared_grid(targets, {}, start, end, COVERAGE_GRID_LOG_TARGET, "coverage");
  if (!shared) return std::unexpected(std::move(shared.error()));
  // The first * opens the expected, the second the optional. The pointer is null when the sites
  // must sample on their own, and otherwise points into shared, which lives until the scores are
  // made.
  const SharedAccessGrid* grid = *shared ? &**shared : nullptr;
  auto records = coverage_records(sensors, sites, targets, start, end, min_observations, grid, BistaticInputs{},
                                  COVERAGE_GRID_LOG_TARGET);
  if (!records) return std::unexpected(std::move(records.error()));
  return score_coverage_rows(*records, sensors.size(), sites, metric);
}

}  // namespace nv
