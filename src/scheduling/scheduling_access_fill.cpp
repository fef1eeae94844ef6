/*
 * Turns preloaded ephemerides into one access entry per pair of hosted sensor and target. The fill
 * first refuses an oversized request, then builds the shared grid of target positions, samples
 * each host on it, lists the pairs and evaluates them on the pool. A pair task holds only
 * references, so the ephemerides, samples and grid built in the fill stay alive and unchanged
 * until the pool is done. Stop requests are looked for between hosts, at the start of each pair
 * and once after the pool, and a stopped fill returns an error instead of partial entries.
 */
#include "scheduling/scheduling_access_fill.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/assertion.hpp"
#include "access/earth_fixed_observer.hpp"
#include "access/access_windows.hpp"
#include "parallel/pool.hpp"
#include "scheduling/feasibility.hpp"

namespace nv {
namespace {

using Cases = detail::AccessFillErrorCases;

// Hosts whose sensors forbid sensor eclipse need the observer's shadow at every sample.
bool needs_shadow(const std::vector<Sensor>& sensors) {
  // One such sensor is enough, because all sensors of a host share a single set of samples.
  for (const Sensor& sensor : sensors) {
    if (!sensor.constraints.allow_sensor_eclipse) return true;
  }
  return false;
}

// Returns a reference into the preload, which must outlive its use. A missing key breaks a
// precondition of the fill and is not reported as an error value.
const Ephemeris& preloaded(const KeyedEphemerides& preload, const std::string& key) {
  const auto found = preload.find(key);
  check_invariant(found != preload.end(), "every scheduled host and target has a preloaded ephemeris");
  return found->second.get();
}

}  // namespace

// The prefixes keep the two kinds of key apart: a target with id "3" gets "t:3" and the observer
// at index 3 gets "o:3".
std::string target_preload_key(std::string_view satellite_id) { return "t:" + std::string(satellite_id); }
std::string observer_preload_key(std::size_t index) { return "o:" + std::to_string(index); }

std::string AccessFillError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Cases::Grid>) {
          return e.error.to_string();
        } else if constexpr (std::is_same_v<T, Cases::Observer>) {
          return e.error.message();
        } else if constexpr (std::is_same_v<T, Cases::TooManyPairs>) {
          // The product could wrap around in 64 bits, so the text shows the largest value instead.
          // The test for zero targets guards the division.
          const std::uint64_t pairs =
              e.targets != 0 && e.sensors > UINT64_MAX / e.targets ? UINT64_MAX : e.sensors * e.targets;
          return fmt::format("an access fill of {} pairs ({} sensors x {} targets) exceeds the limit of {} pairs",
                             pairs, e.sensors, e.targets, ACCESS_FILL_MAX_PAIRS);
        } else {
          return "interrupted";
        }
      },
      value);
}

std::optional<AccessFillError> access_fill_size_refusal(std::uint64_t sensors, std::uint64_t targets) {
  // Dividing the limit avoids an overflowing product and is still exact. With 3 targets the
  // quotient is 3,333,333: that many sensors make 9,999,999 pairs and pass, one more makes
  // 10,000,002 and is refused.
  if (targets != 0 && sensors > ACCESS_FILL_MAX_PAIRS / targets)
    return AccessFillError(Cases::TooManyPairs{sensors, targets});
  return std::nullopt;
}

AccessFillEntry evaluate_access_pair(const SharedAccessGrid& grid, const AccessPairTask& task) {
  const std::vector<Eigen::Vector3d>* positions =
      task.target_index < grid.body_positions.size() ? &grid.body_positions[task.target_index] : nullptr;
  AccessFillEntry entry{std::nullopt,     std::string(task.sensor_id), std::string(task.target_id), {},
                        task.constraints, task.observer_samples.start, task.observer_samples.end};
  SensorAccessReport report =
      line_of_sight_access_windows(task.observer, task.observer_samples, task.target, task.constraints, positions);
  entry.span_start = report.start;
  entry.span_end = report.end;
  entry.windows = std::move(report.accesses);
  // The sensor's constraints may let everything through (the defaults gate nothing), but a look
  // is what a sensor will try to do, and no site sees through the Earth.
  if (task.ground_host) {
    // Clipping comes before the duration filter is applied again, because a window that was long
    // enough may leave only a short piece.
    entry.windows =
        clip_to_earth_sight(std::move(entry.windows), task.observer, task.observer_samples, task.target, positions);
    // A window the Earth cut short is held to the sensor's shortest window like any other.
    apply_minimum_duration(entry.windows, task.constraints.minimum_duration_seconds());
  }
  // Runs after the clipping, so the direction belongs to the first window that is left. It stays
  // unset when there is no window, when either position fails, or when the range is zero or not
  // finite, as no unit vector exists then.
  if (!entry.windows.empty()) {
    const ModifiedJulianDate& first = entry.windows.front().start_epoch;
    const auto observer = task.observer.position_at_epoch(first);
    const auto target = task.target.position_at_epoch(first);
    if (observer && target) {
      const Eigen::Vector3d d = *target - *observer;
      const double r = d.norm();
      if (r > 0.0 && std::isfinite(r)) entry.first_window_line_of_sight = LineOfSight{r, d / r};
    }
  }
  return entry;
}

std::expected<std::vector<AccessFillEntry>, AccessFillError> fill_scheduling_access(
    const SensorNetwork& network, const ModifiedJulianDate& start, const ModifiedJulianDate& end,
    std::span<const Satellite* const> targets, const KeyedEphemerides& preload) {
  if (auto refused = access_fill_size_refusal(network.hosted_sensor_count(), targets.size()))
    return std::unexpected(std::move(*refused));
  // Kept in the order of targets: the same index t later picks the target's id, its ephemeris and
  // its row in the shared grid.
  std::vector<const Ephemeris*> target_ephemerides;
  target_ephemerides.reserve(targets.size());
  for (const Satellite* target : targets)
    target_ephemerides.push_back(&preloaded(preload, target_preload_key(target->id)));

  auto grid = build_shared_access_grid(target_ephemerides, {}, start, end);
  if (!grid) return std::unexpected(Cases::Grid{std::move(grid.error())});

  // Hosts in network order: the stations' Earth-fixed ephemerides on the grid, then the
  // observer satellites' preloaded ones; each sampled once on the grid.
  std::vector<Ephemeris> station_ephemerides;
  station_ephemerides.reserve(network.ground_stations.size());
  for (const GroundStation& station : network.ground_stations) {
    if (parallel::stop_requested()) return std::unexpected(Cases::Interrupted{});
    auto observer = earth_fixed_observer_states_at(station.observer_state(start), *grid);
    if (!observer) return std::unexpected(Cases::Observer{std::move(observer.error())});
    station_ephemerides.push_back(std::move(*observer));
  }
  struct Host {
    const Ephemeris* ephemeris;
    const std::vector<Sensor>* sensors;
  };
  std::vector<Host> hosts;
  // Pointers to the station ephemerides are taken only now that the vector is complete, since
  // growth could move its elements.
  for (std::size_t i = 0; i < network.ground_stations.size(); ++i)
    hosts.push_back({&station_ephemerides[i], &network.ground_stations[i].sensors});
  for (std::size_t i = 0; i < network.observer_satellites.size(); ++i)
    hosts.push_back({&preloaded(preload, observer_preload_key(i)), &network.observer_satellites[i].sensors});
  std::vector<SensorAccessGrid> samples;
  samples.reserve(hosts.size());
  for (const Host& host : hosts) {
    if (parallel::stop_requested()) return std::unexpected(Cases::Interrupted{});
    // The shadow is requested only for hosts that need it, which spares the others that work.
    samples.push_back(SensorAccessGrid::sample_shadow(*host.ephemeris, *grid, nullptr, needs_shadow(*host.sensors)));
  }

  // The tasks refer to elements of samples and target_ephemerides, so neither vector may change
  // from here until the pool returns.
  std::vector<AccessPairTask> tasks;
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    for (const Sensor& sensor : *hosts[h].sensors) {
      // Targets vary fastest. With 3 targets, the second sensor's pairs take indices 3, 4 and 5.
      for (std::size_t t = 0; t < targets.size(); ++t) {
        // Stations were added to hosts first, so an index below their count marks a host on the
        // ground.
        tasks.push_back(AccessPairTask{sensor.id, targets[t]->id, sensor.constraints, *hosts[h].ephemeris, samples[h],
                                       *target_ephemerides[t], t, h < network.ground_stations.size()});
      }
    }
  }
  // Every pair body runs even after a stop: each looks first, so the rest end at once.
  std::vector<AccessFillEntry> entries = parallel::map(tasks.size(), [&](std::size_t k) {
    if (parallel::stop_requested()) return AccessFillEntry{};
    return evaluate_access_pair(*grid, tasks[k]);
  });
  // Must come before the return: after a stop the vector may hold blank entries from pairs that
  // were skipped.
  if (parallel::stop_requested()) return std::unexpected(Cases::Interrupted{});
  return entries;
}

}  // namespace nv
