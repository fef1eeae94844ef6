/*
 * Turns a flat table of coverage records, one per sensor and site, into one chosen site per
 * sensor. The entry point rejects unusable input, builds the access grid and the records, scores
 * the per-sensor grids, then hands the same records to one of two choosers. Both return site
 * indices in sensor order, which are mapped back to positions and to the union of covered ids.
 * Record s * sites + l belongs to sensor s at site l, and every lookup here relies on that layout.
 */
#include "events/coverage/sensor_placement.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/assertion.hpp"

namespace nv {
namespace {

using Cases = detail::CoverageErrorCases;

struct Value {
  double primary = 0.0;
  double secondary = 0.0;
  // Lexicographic and strict: {5, 10} beats {5, 9}, but equal values do not beat each other. Since
  // the choosers scan sites in ascending order, a tie keeps the lowest site index.
  bool beats(const Value& other) const {
    return primary > other.primary || (primary == other.primary && secondary > other.secondary);
  }
};

// The objective of every sensor placed together at one site (one record per sensor).
Value colocated_value(std::span<const SiteCoverage* const> column, const PlacementOptions& options) {
  const SiteAggregate aggregate = aggregate_site_across_sensors(column);
  switch (options.metric) {
    case CoverageMetric::UniqueSatellitesCovered:
      return {static_cast<double>(aggregate.distinct_covered), 0.0};
    case CoverageMetric::PassCount:
      return {static_cast<double>(aggregate.pass_count), 0.0};
    case CoverageMetric::TotalAccessTime:
      return {aggregate.total_access_time, 0.0};
    // A satellite seen by k sensors is worth k plus the bonus for each pair of them. With k = 3
    // and a bonus of 1 that is 3 + 3 = 6. The count equals the number of sensors only while a
    // record lists an id once.
    case CoverageMetric::MultiSensorCoverage: {
      std::map<std::string, std::uint64_t> sensors_covering;
      for (const SiteCoverage* record : column)
        for (const std::string& id : record->covered_satellite_ids) ++sensors_covering[id];
      double value = 0.0;
      for (const auto& [id, k] : sensors_covering) {
        const auto kd = static_cast<double>(k);
        value += kd + options.co_detection_bonus * kd * (kd - 1.0) / 2.0;
      }
      return {value, 0.0};
    }
    case CoverageMetric::UniqueThenAccessTime:
      return {static_cast<double>(aggregate.distinct_covered), aggregate.covered_access_time};
    // Unlike distinct_covered, a satellite counts once for each sensor that covers it here.
    case CoverageMetric::TotalVisibilitiesThenAccessTime: {
      double visibilities = 0.0;
      for (const SiteCoverage* record : column)
        visibilities += static_cast<double>(record->covered_satellite_ids.size());
      return {visibilities, aggregate.covered_access_time};
    }
  }
  // A metric matching no case scores zero at every site, so the tie rule leaves the first site
  // chosen.
  return {};
}

// What adding one sensor's record gains given the sensors already placed.
Value marginal_value(const SiteCoverage& record, const std::set<std::string>& covered,
                     const std::map<std::string, std::uint64_t>& sensors_covering, const PlacementOptions& options) {
  // Kept as a lambda so that only the two metrics that need new ids pay for the set lookups.
  const auto new_ids = [&] {
    return static_cast<double>(std::count_if(record.covered_satellite_ids.begin(), record.covered_satellite_ids.end(),
                                             [&](const std::string& id) { return !covered.contains(id); }));
  };
  switch (options.metric) {
    case CoverageMetric::UniqueSatellitesCovered:
      return {new_ids(), 0.0};
    // Passes and access time simply add up across sensors, so earlier placements do not change the
    // gain.
    case CoverageMetric::PassCount:
      return {static_cast<double>(record.pass_count), 0.0};
    case CoverageMetric::TotalAccessTime:
      return {record.total_access_time, 0.0};
    case CoverageMetric::MultiSensorCoverage: {
      double value = 0.0;
      for (const std::string& id : record.covered_satellite_ids) {
        const auto found = sensors_covering.find(id);
        const double k = found == sensors_covering.end() ? 0.0 : static_cast<double>(found->second);
        // The step from k to k + 1 sensors in the co-located formula: k(k + 1)/2 - k(k - 1)/2 = k
        // new pairs. With a bonus of 1, three sensors in turn gain 1 + 2 + 3 = 6, matching
        // colocated_value.
        value += 1.0 + options.co_detection_bonus * k;
      }
      return {value, 0.0};
    }
    case CoverageMetric::UniqueThenAccessTime:
      return {new_ids(), record.covered_access_time};
    case CoverageMetric::TotalVisibilitiesThenAccessTime:
      return {static_cast<double>(record.covered_satellite_ids.size()), record.covered_access_time};
  }
  return {};
}

// Scores each site with all sensors on it and keeps the best. Needs at least one site, because
// `best` is read unchecked at the end; the caller's NoSites check ensures that.
std::vector<std::size_t> colocated_choice(std::span<const SiteCoverage> records, std::size_t sensors, std::size_t sites,
                                          const PlacementOptions& options) {
  std::optional<std::pair<std::size_t, Value>> best;
  std::vector<const SiteCoverage*> column(sensors);
  for (std::size_t l = 0; l < sites; ++l) {
    // Overwrites the whole column for each site. With 3 sites, sensor 1 at site 2 is record 1 * 3
    // + 2 = 5.
    for (std::size_t s = 0; s < sensors; ++s) column[s] = &records[s * sites + l];
    const Value value = colocated_value(column, options);
    if (!best || value.beats(best->second)) best = {l, value};
  }
  // The index is repeated per sensor so that the caller can read chosen[s] in either mode.
  return std::vector<std::size_t>(sensors, best->first);
}

// Places sensors one at a time and never revisits a choice, so their order matters. If sensor 0
// covers 5 satellites at site 0 and 4 at site 1, it takes site 0 under the unique metric, even
// when sensor 1 covers something only there.
std::vector<std::size_t> multisite_choice(std::span<const SiteCoverage> records, std::size_t sensors, std::size_t sites,
                                          const PlacementOptions& options) {
  std::vector<bool> used(sites, false);
  std::set<std::string> covered;
  std::map<std::string, std::uint64_t> sensors_covering;
  std::vector<std::size_t> chosen;
  chosen.reserve(sensors);
  for (std::size_t s = 0; s < sensors; ++s) {
    std::optional<std::pair<std::size_t, Value>> best;
    for (std::size_t l = 0; l < sites; ++l) {
      if (used[l]) continue;
      const Value value = marginal_value(records[s * sites + l], covered, sensors_covering, options);
      if (!best || value.beats(best->second)) best = {l, value};
    }
    // Sensor s finds exactly s sites used, so one is free as long as there are at least as many
    // sites as sensors, which the caller checks for this mode.
    check_invariant(best.has_value(), "a free site is always available in multisite mode");
    used[best->first] = true;
    // Recorded only after the choice, so that the next sensor's gains are measured against all
    // sensors placed so far.
    for (const std::string& id : records[s * sites + best->first].covered_satellite_ids) {
      covered.insert(id);
      ++sensors_covering[id];
    }
    chosen.push_back(best->first);
  }
  return chosen;
}

}  // namespace

// Only the satellite count removes duplicates; passes and times are summed. Records covering {A,
// B} and {B, C} give 3 distinct satellites.
SiteAggregate aggregate_site_across_sensors(std::span<const SiteCoverage* const> records) {
  SiteAggregate aggregate;
  // The views borrow the ids held by the records, which stay in place for the whole call, so no
  // string is copied.
  std::set<std::string_view> distinct;
  for (const SiteCoverage* record : records) {
    for (const std::string& id : record->covered_satellite_ids) distinct.insert(id);
    aggregate.pass_count += record->pass_count;
    aggregate.total_access_time += record->total_access_time;
    aggregate.covered_access_time += record->covered_access_time;
  }
  aggregate.distinct_covered = distinct.size();
  return aggregate;
}

std::expected<SensorPlacementReport, CoverageError> optimize_sensor_locations(
    std::span<const Sensor> sensors, std::span<const GeodeticPosition> sites, std::span<const Ephemeris* const> targets,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, const PlacementOptions& options,
    std::span<const Transmitter> transmitters, const std::optional<BistaticLinkBudget>& link_budget) {
  if (sensors.empty()) return std::unexpected(Cases::NoSensors{});
  if (sites.empty()) return std::unexpected(Cases::NoSites{});
  // Co-located mode skips this check because a single site can hold any number of sensors.
  if (options.allow_multisite && sites.size() < sensors.size())
    return std::unexpected(Cases::TooFewSites{sites.size(), sensors.size()});
  // Comes before the grid and records are built, so an oversized request is refused before that
  // work starts.
  if (auto refusal = coverage_size_refusal(sensors.size(), sites.size())) return std::unexpected(std::move(*refusal));
  // Equal start and end epochs pass this check.
  if (end < start) return std::unexpected(Cases::ReversedSpan{});

  const BistaticInputs bistatic{transmitters, link_budget};
  // Transmitter sites are sampled only for the bistatic test; without it the grid is the
  // monostatic one.
  std::vector<GeodeticPosition> transmitter_sites;
  if (bistatic.active())
    for (const Transmitter& transmitter : transmitters) transmitter_sites.push_back(transmitter.position);
  auto shared = coverage_shared_grid(targets, transmitter_sites, start, end, SENSOR_PLACEMENT_LOG_TARGET, "placement");
  if (!shared) return std::unexpected(std::move(shared.error()));
  // A successful result may still hold no grid, which is passed on as null. Otherwise the pointer
  // borrows from `shared`, which must stay alive until coverage_records returns.
  const SharedAccessGrid* grid = *shared ? &**shared : nullptr;
  auto records = coverage_records(sensors, sites, targets, start, end, options.min_observations, grid, bistatic,
                                  SENSOR_PLACEMENT_LOG_TARGET);
  if (!records) return std::unexpected(std::move(records.error()));

  SensorPlacementReport report;
  // These grids are scored from the records alone and do not depend on which sites are chosen
  // below.
  report.per_sensor_grids = score_coverage_rows(*records, sensors.size(), sites, options.metric);
  const std::vector<std::size_t> chosen = options.allow_multisite
                                              ? multisite_choice(*records, sensors.size(), sites.size(), options)
                                              : colocated_choice(*records, sensors.size(), sites.size(), options);
  // The set merges ids covered by several sensors and yields them in the sorted order the report
  // promises.
  std::set<std::string> covered;
  for (std::size_t s = 0; s < sensors.size(); ++s) {
    report.selected_sites.push_back(sites[chosen[s]]);
    const auto& ids = (*records)[s * sites.size() + chosen[s]].covered_satellite_ids;
    covered.insert(ids.begin(), ids.end());
  }
  report.covered_satellite_ids.assign(covered.begin(), covered.end());
  report.covered_satellite_count = static_cast<std::uint32_t>(report.covered_satellite_ids.size());
  return report;
}

}  // namespace nv
