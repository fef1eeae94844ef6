// Sensor placement: where to put a list of sensors among candidate ground sites so that together
// they observe the targets best over [start, end]. Every sensor is evaluated at every site with
// the coverage core (coverage_grid.hpp), each keeps its full heat map, and then either all
// sensors share the single best site (co-located) or each takes a distinct site by greedy
// marginal coverage in sensor order (multisite). MultiSensorCoverage rewards satellites seen by
// several sensors, so that a near-omniscient sensor does not make a complementary one useless.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "events/coverage/coverage_grid.hpp"

namespace nv {

struct PlacementOptions {
  double co_detection_bonus = 1.0;  // weight of the co-detection term of MultiSensorCoverage
  std::uint32_t min_observations = 1;
  CoverageMetric metric = CoverageMetric::UniqueSatellitesCovered;
  bool allow_multisite = false;  // false: every sensor at one site
};

struct SensorPlacementReport {
  std::vector<GeodeticPosition> selected_sites;    // per sensor, in sensor order
  std::vector<CoverageGrid> per_sensor_grids;      // per sensor, over every candidate site
  std::vector<std::string> covered_satellite_ids;  // sorted byte-wise, each once
  std::uint32_t covered_satellite_count = 0;
};

// The records of all sensors at one site taken together.
struct SiteAggregate {
  std::size_t distinct_covered = 0;  // satellites covered by at least one sensor
  std::uint64_t pass_count = 0;
  double total_access_time = 0.0;
  double covered_access_time = 0.0;
};
SiteAggregate aggregate_site_across_sensors(std::span<const SiteCoverage* const> records);

// Checks in this order: no sensor, no site, multisite with fewer sites than sensors. The access
// test is bistatic only with a link budget and at least one transmitter.
std::expected<SensorPlacementReport, CoverageError> optimize_sensor_locations(
    std::span<const Sensor> sensors, std::span<const GeodeticPosition> sites, std::span<const Ephemeris* const> targets,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, const PlacementOptions& options,
    std::span<const Transmitter> transmitters, const std::optional<BistaticLinkBudget>& link_budget);

}  // namespace nv
