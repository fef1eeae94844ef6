// Test-only entry point of the scheduling prepare half: a network of ground stations and observer
// satellites and a list of request targets (element sets) in, the context's access fill out, on
// a pool of the given size (0: the pool as it is), so a fresh process per pool size can compare
// the entries.
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "scheduling/scheduling_context.hpp"
#include "scheduling/solve_records.hpp"
#include "parallel/pool.hpp"

namespace nv::py {
namespace {

// Host index (stations first, then observers), maximum range [km], minimum Earth angle [rad],
// allow sensor eclipse (0/1), minimum duration [s]; the other constraints keep their defaults.
using SensorRow = std::array<double, 5>;
using StationRow = std::array<double, 3>;       // lat, lon [rad], alt [km]
using SatelliteRow = std::vector<std::string>;  // id, line 1, line 2
using Epoch = std::array<std::int64_t, 2>;      // UTC
using WindowRow = std::tuple<std::string, std::string, Epoch, Epoch>;
using EntryRow =
    std::tuple<std::string, std::string, Epoch, Epoch, std::vector<WindowRow>, std::optional<std::array<double, 4>>>;

Sensor sensor_of(const std::string& id, const SensorRow& row) {
  Sensor s;
  s.id = id;
  s.constraints.maximum_range = row[1];
  s.constraints.minimum_earth_angle = row[2];
  s.constraints.allow_sensor_eclipse = row[3] != 0.0;
  s.constraints.minimum_duration = TimeSpan::from_seconds(row[4]);
  return s;
}

std::expected<Satellite, PythonError> satellite_of(const SatelliteRow& row) {
  if (row.size() != 3) return std::unexpected(PythonError{PyExc_ValueError, "id and two lines"});
  auto tle = TLE::parse_entry(std::nullopt, row[1], row[2]);
  if (!tle) return std::unexpected(PythonError{PyExc_ValueError, "bad element set"});
  Satellite s = Satellite::from_tle(*tle);
  s.id = row[0];
  return s;
}

Epoch epoch_of(const ModifiedJulianDate& e) { return {e.days(), e.nanoseconds()}; }

}  // namespace

bool fill_scheduling(PyObject* m) {
  static PyMethodDef* context = function(
      "scheduling_access_fill",
      {"threads", "stations", "observers", "sensor_ids", "sensors", "targets", "start", "end"},
      [](std::int64_t threads, std::vector<StationRow> stations, std::vector<SatelliteRow> observers,
         std::vector<std::string> sensor_ids, std::vector<SensorRow> sensors, std::vector<SatelliteRow> targets,
         Epoch start, Epoch end)
          -> std::expected<std::tuple<std::size_t, std::vector<std::string>, std::vector<EntryRow>>, PythonError> {
        // 0: the pool as it is (built or default).
        if (threads > 0) {
          if (auto built = parallel::build_global_pool(static_cast<std::size_t>(threads)); !built)
            return std::unexpected(PythonError{PyExc_RuntimeError, built.error().to_string()});
        }
        SensorNetwork network;
        for (const StationRow& site : stations)
          network.add_ground_station(GroundStation(GeodeticPosition::at(site[0], site[1], site[2])));
        for (const SatelliteRow& row : observers) {
          auto satellite = satellite_of(row);
          if (!satellite) return std::unexpected(satellite.error());
          network.add_observer_satellite(*satellite);
        }
        if (sensor_ids.size() != sensors.size())
          return std::unexpected(PythonError{PyExc_ValueError, "one id per sensor row"});
        for (std::size_t k = 0; k < sensors.size(); ++k) {
          const auto host = static_cast<std::size_t>(sensors[k][0]);
          Sensor sensor = sensor_of(sensor_ids[k], sensors[k]);
          if (host < network.ground_stations.size())
            network.ground_stations[host].add_sensor(std::move(sensor));
          else if (host - network.ground_stations.size() < network.observer_satellites.size())
            network.observer_satellites[host - network.ground_stations.size()].sensors.push_back(std::move(sensor));
          else
            return std::unexpected(PythonError{PyExc_ValueError, "no such host"});
        }
        std::vector<Satellite> request_satellites;
        for (const SatelliteRow& row : targets) {
          auto satellite = satellite_of(row);
          if (!satellite) return std::unexpected(satellite.error());
          request_satellites.push_back(std::move(*satellite));
        }
        std::vector<const Satellite*> requests;
        for (const Satellite& s : request_satellites) requests.push_back(&s);
        auto built =
            build_scheduling_context(network, requests, ModifiedJulianDate(start[0], start[1], TimeSystem::UTC),
                                     ModifiedJulianDate(end[0], end[1], TimeSystem::UTC));
        if (!built) return std::unexpected(PythonError{PyExc_ValueError, built.error().to_string()});
        std::vector<EntryRow> entries;
        for (const AccessFillEntry& entry : built->access_fill) {
          std::vector<WindowRow> windows;
          for (const SensorAccess& w : entry.windows)
            windows.emplace_back(w.observer_id, w.target_id, epoch_of(w.start_epoch), epoch_of(w.end_epoch));
          std::optional<std::array<double, 4>> los;
          if (const auto& l = entry.first_window_line_of_sight)
            los = std::array<double, 4>{l->range, l->direction.x(), l->direction.y(), l->direction.z()};
          entries.emplace_back(entry.sensor_id, entry.target_id, epoch_of(entry.span_start), epoch_of(entry.span_end),
                               std::move(windows), los);
        }
        std::vector<std::string> failed(built->failed_target_ids.begin(), built->failed_target_ids.end());
        return std::make_tuple(parallel::thread_count(), std::move(failed), std::move(entries));
      },
      "The access fill of a scheduling context built on a pool of the given size.");
  static PyMethodDef* keys = function(
      "scheduling_total_order_keys", {"values"},
      [](std::vector<double> values) -> std::vector<std::int64_t> {
        std::vector<std::int64_t> out;
        out.reserve(values.size());
        for (double v : values) out.push_back(total_order_key(v));
        return out;
      },
      "The scheduler's total-order sort key of each value.");
  return add_function(m, context) && add_function(m, keys);
}

}  // namespace nv::py
