// Test-only entry point of the scheduling prepare half: a network of ground stations and observer
// satellites and a list of request targets (element sets) in, the context's access fill out, on
// a pool of the given size (0: the pool as it is), so a fresh process per pool size can compare
// the entries.
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "scheduling/optimizers.hpp"
#include "scheduling/scheduling_context.hpp"
#include "scheduling/scheduling_run.hpp"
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

// Element 0 of the row, the host index, is not used here: the caller reads it to decide where the
// sensor is mounted. Any non-zero value in element 3 allows sensor eclipse.
Sensor sensor_of(const std::string& id, const SensorRow& row) {
  Sensor s;
  s.id = id;
  s.constraints.maximum_range = row[1];
  s.constraints.minimum_earth_angle = row[2];
  s.constraints.allow_sensor_eclipse = row[3] != 0.0;
  s.constraints.minimum_duration = TimeSpan::from_seconds(row[4]);
  return s;
}

// Expects exactly three strings. The caller's id is written after the element set has been turned
// into a satellite, so it replaces whatever id that step gave, and results can be matched by the
// names the caller chose.
std::expected<Satellite, PythonError> satellite_of(const SatelliteRow& row) {
  if (row.size() != 3) return std::unexpected(PythonError{PyExc_ValueError, "id and two lines"});
  auto tle = TLE::parse_entry(std::nullopt, row[1], row[2]);
  if (!tle) return std::unexpected(PythonError{PyExc_ValueError, "bad element set"});
  Satellite s = Satellite::from_tle(*tle);
  s.id = row[0];
  return s;
}

// Returns the epoch's stored day and nanosecond counts as they are, with no change of time system.
Epoch epoch_of(const ModifiedJulianDate& e) { return {e.days(), e.nanoseconds()}; }

// Hand-made instances, given column by column: sensors (id, setup gap [s], negative for no
// steering constraints), one station each; windows (sensor id, target id, [(start, end)] in
// seconds from T0); requests (target id, (priority, look seconds: negative for a Sample, else a
// Dwell of that length, effect weight), optional allowlist).
struct HandColumns {
  std::vector<std::string> sensor_ids;
  std::vector<double> gaps;
  // This column and the two after it describe the same rows: spans[k] lists the windows of
  // window_sensors[k] on window_targets[k], and one row may hold several windows.
  std::vector<std::string> window_sensors;
  std::vector<std::string> window_targets;
  std::vector<std::vector<std::array<double, 2>>> spans;
  // Row k of this column, of `request_rows` and of `allowed` together make one request. The same
  // target may appear in several rows.
  std::vector<std::string> request_targets;
  std::vector<std::array<double, 3>> request_rows;
  std::vector<std::optional<std::vector<std::string>>> allowed;
};
using HandLook = std::tuple<std::string, std::string, double, double>;
using HandUnscheduled = std::tuple<std::string, std::string>;

// Zero point of hand-made instances: windows are placed relative to it, and scheduled looks are
// turned back into seconds from it.
const ModifiedJulianDate HAND_T0(60000, 0, TimeSystem::UTC);

// The inverse of the offsets added in hand_instance, so the looks come out on the same scale as
// the windows that went in.
double hand_seconds(const ModifiedJulianDate& epoch) { return (epoch - HAND_T0).in_seconds(); }

// Owns everything a hand-made run needs. The chain entry point keeps raw pointers to the network
// and to the access fill entries, so the instance has to outlive the solve input built from it.
struct HandInstance {
  SensorNetwork network;
  SensorSchedulingContext context;
  std::vector<SensorTaskRequest> requests;
};

// Writes the scheduling context directly from the columns instead of computing access from orbits,
// so a test controls the windows exactly. Only the start, end, sensor ids and access fill are set;
// the rest of the context keeps its defaults.
std::expected<HandInstance, PythonError> hand_instance(const HandColumns& in) {
  // All lengths are compared up front because the loops below index the companion columns without
  // bounds checks.
  if (in.gaps.size() != in.sensor_ids.size() || in.window_targets.size() != in.window_sensors.size() ||
      in.spans.size() != in.window_sensors.size() || in.request_rows.size() != in.request_targets.size() ||
      in.allowed.size() != in.request_targets.size())
    return std::unexpected(PythonError{PyExc_ValueError, "columns of unequal lengths"});
  HandInstance out;
  for (std::size_t k = 0; k < in.sensor_ids.size(); ++k) {
    const double gap = in.gaps[k];
    Sensor sensor;
    sensor.id = in.sensor_ids[k];
    // A gap of 0 still gives the sensor steering constraints, with a zero setup gap, whereas a
    // negative gap leaves them unset. The other two arguments are the same for every sensor, so
    // the gap is the one steering value an instance can vary.
    if (gap >= 0.0) {
      auto steering = SensorSteeringConstraints::create(std::numeric_limits<double>::infinity(), 0.0, gap);
      if (!steering) return std::unexpected(PythonError{PyExc_ValueError, "bad gap"});
      sensor.steering_constraints = *steering;
    }
    // Each sensor gets a station of its own, left at its default position. The windows are given,
    // so nothing in this function depends on where the station stands.
    GroundStation station;
    station.add_sensor(std::move(sensor));
    out.network.add_ground_station(std::move(station));
  }
  for (std::size_t k = 0; k < in.window_sensors.size(); ++k) {
    const std::string& sensor_id = in.window_sensors[k];
    const std::string& target_id = in.window_targets[k];
    // One entry is made per row, even if a sensor and target pair repeats. Its span and first line
    // of sight are not filled in.
    AccessFillEntry entry;
    entry.sensor_id = sensor_id;
    entry.target_id = target_id;
    // Windows are kept in the order given, without sorting, merging or clipping to the horizon. A
    // span of (600, 900) becomes a window from ten to fifteen minutes after the zero point.
    for (const auto& [a, b] : in.spans[k])
      entry.windows.push_back(SensorAccess{sensor_id, target_id, HAND_T0.add_span(TimeSpan::from_seconds(a)),
                                           HAND_T0.add_span(TimeSpan::from_seconds(b))});
    out.context.access_fill.push_back(std::move(entry));
  }
  // The horizon is one day from the zero point.
  out.context.start = HAND_T0;
  out.context.end = HAND_T0.add_span(TimeSpan::from_seconds(86400.0));
  // The ids are read back from the network, so this must come after the loop that adds the
  // stations.
  out.context.sensor_ids = network_sensor_ids(out.network);
  // Requests for the same target share one satellite object. Request targets A, B, A create two
  // satellites, and the first and third requests point to the same one.
  std::map<std::string, SharedSatellite> targets;
  for (std::size_t k = 0; k < in.request_targets.size(); ++k) {
    const std::string& target_id = in.request_targets[k];
    const auto [priority, seconds, weight] = in.request_rows[k];
    // Looking up a new id inserts a null pointer, which is what the test below detects. Because
    // `target` is a reference into the map, the assignment also stores the satellite there for
    // later requests.
    auto& target = targets[target_id];
    if (!target) {
      Satellite satellite;
      satellite.id = target_id;
      target = std::make_shared<const Satellite>(std::move(satellite));
    }
    SensorTaskRequest r;
    r.satellite = target;
    // The priority arrives as a double and loses any fraction: 2.9 becomes 2. It must be
    // non-negative and fit in 32 bits.
    r.priority = static_cast<std::uint32_t>(priority);
    // The sign selects the task type: -1 gives a Sample, 30 a Dwell of 30 s, and 0 a Dwell of zero
    // length. Every request gets exactly one type, which the chain entry point relies on when it
    // takes just the first expanded task.
    r.task_types = {seconds < 0.0 ? SensorTaskType::sample() : SensorTaskType::dwell(TimeSpan::from_seconds(seconds))};
    r.allowed_sensors = in.allowed[k];
    r.effect_weight = weight;
    out.requests.push_back(std::move(r));
  }
  return out;
}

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
          // The pool is sized before any scheduling work starts, and a failure to build it ends
          // the call, so the results are not produced on a pool of a different size than
          // requested.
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
        // The two lists are paired by index in the loop below, so unequal lengths are refused
        // first.
        if (sensor_ids.size() != sensors.size())
          return std::unexpected(PythonError{PyExc_ValueError, "one id per sensor row"});
        for (std::size_t k = 0; k < sensors.size(); ++k) {
          // Hosts are numbered across both lists, so all stations and observers must be in the
          // network by now. With two stations and three observers, host 1 is the second station, 2
          // the first observer, 4 the last observer, and 5 is refused.
          const auto host = static_cast<std::size_t>(sensors[k][0]);
          Sensor sensor = sensor_of(sensor_ids[k], sensors[k]);
          // Testing the stations first also guards the subtraction in the next branch: it is
          // reached when the index is at least the station count, so the unsigned result cannot
          // wrap.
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
        // Pointers are taken in a second pass, once the vector is complete. Taking them while it
        // was still growing would leave them dangling whenever it reallocated. The vector must
        // also outlive the call that builds the context.
        std::vector<const Satellite*> requests;
        for (const Satellite& s : request_satellites) requests.push_back(&s);
        auto built =
            build_scheduling_context(network, requests, ModifiedJulianDate(start[0], start[1], TimeSystem::UTC),
                                     ModifiedJulianDate(end[0], end[1], TimeSystem::UTC));
        if (!built) return std::unexpected(PythonError{PyExc_ValueError, built.error().to_string()});
        std::vector<EntryRow> entries;
        // Entries and their windows are copied out in the context's own order, without sorting, so
        // a comparison between pool sizes also covers the ordering.
        for (const AccessFillEntry& entry : built->access_fill) {
          std::vector<WindowRow> windows;
          for (const SensorAccess& w : entry.windows)
            windows.emplace_back(w.observer_id, w.target_id, epoch_of(w.start_epoch), epoch_of(w.end_epoch));
          // Stays empty for an entry without a line of sight; otherwise it holds the range
          // followed by the three direction components.
          std::optional<std::array<double, 4>> los;
          if (const auto& l = entry.first_window_line_of_sight)
            los = std::array<double, 4>{l->range, l->direction.x(), l->direction.y(), l->direction.z()};
          entries.emplace_back(entry.sensor_id, entry.target_id, epoch_of(entry.span_start), epoch_of(entry.span_end),
                               std::move(windows), los);
        }
        std::vector<std::string> failed(built->failed_target_ids.begin(), built->failed_target_ids.end());
        // The thread count is read from the pool instead of echoing the argument, so the caller
        // learns the actual size even after passing 0.
        return std::make_tuple(parallel::thread_count(), std::move(failed), std::move(entries));
      },
      "The access fill of a scheduling context built on a pool of the given size.");
  static PyMethodDef* keys = function(
      "scheduling_total_order_keys", {"values"},
      [](std::vector<double> values) -> std::vector<std::int64_t> {
        // Keys are returned in input order, one per value. Nothing is sorted here, so the test can
        // do its own ordering with them.
        std::vector<std::int64_t> out;
        out.reserve(values.size());
        for (double v : values) out.push_back(total_order_key(v));
        return out;
      },
      "The scheduler's total-order sort key of each value.");
  static PyMethodDef* greedy = function(
      "scheduling_greedy_on_windows",
      {"sensor_ids", "gaps", "window_sensors", "window_targets", "spans", "request_targets", "request_rows", "allowed"},
      [](std::vector<std::string> sensor_ids, std::vector<double> gaps, std::vector<std::string> window_sensors,
         std::vector<std::string> window_targets, std::vector<std::vector<std::array<double, 2>>> spans,
         std::vector<std::string> request_targets, std::vector<std::array<double, 3>> request_rows,
         std::vector<std::optional<std::vector<std::string>>> allowed)
          -> std::expected<std::tuple<std::vector<HandLook>, std::vector<HandUnscheduled>>, PythonError> {
        // The columns are matched to the struct's fields by position, and several have the same
        // type, so swapping two of them would compile and quietly build a different instance.
        auto instance = hand_instance(
            HandColumns{std::move(sensor_ids), std::move(gaps), std::move(window_sensors), std::move(window_targets),
                        std::move(spans), std::move(request_targets), std::move(request_rows), std::move(allowed)});
        if (!instance) return std::unexpected(instance.error());
        SensorSchedulingOptions options;
        options.optimizer = SensorOptimizer::Greedy;
        // A cap of zero passes turns local search off, so the result shows the greedy choice
        // alone.
        options.local_search_pass_cap = 0;
        auto schedule = run_sensor_scheduling(instance->network, instance->context, instance->requests, options);
        if (!schedule) return std::unexpected(PythonError{PyExc_RuntimeError, schedule.error().to_string()});
        std::vector<HandLook> looks;
        // Looks are reported by sensor and target id, with times in seconds from the hand-made
        // zero point, directly comparable to the spans passed in.
        for (const auto& look : schedule->scheduled_tasks)
          looks.emplace_back(look.sensor.id, look.task.target->id, hand_seconds(look.start), hand_seconds(look.end));
        std::vector<HandUnscheduled> unscheduled;
        for (const auto& entry : schedule->unscheduled_tasks)
          unscheduled.emplace_back(entry.task.target->id, entry.reason);
        return std::make_tuple(std::move(looks), std::move(unscheduled));
      },
      "The greedy schedule (no local search) of a hand-made instance.");
  using Draw = std::tuple<std::uint64_t, std::uint64_t, std::optional<double>>;
  static PyMethodDef* chain = function(
      "scheduling_chain_draws",
      {"sensor_ids", "gaps", "window_sensors", "window_targets", "spans", "request_targets", "request_rows", "allowed",
       "hard_band_cutoff", "chain_index"},
      [](std::vector<std::string> sensor_ids, std::vector<double> gaps, std::vector<std::string> window_sensors,
         std::vector<std::string> window_targets, std::vector<std::vector<std::array<double, 2>>> spans,
         std::vector<std::string> request_targets, std::vector<std::array<double, 3>> request_rows,
         std::vector<std::optional<std::vector<std::string>>> allowed, std::uint32_t hard_band_cutoff,
         std::uint64_t chain_index) -> std::expected<std::tuple<std::uint64_t, std::vector<Draw>>, PythonError> {
        auto instance = hand_instance(
            HandColumns{std::move(sensor_ids), std::move(gaps), std::move(window_sensors), std::move(window_targets),
                        std::move(spans), std::move(request_targets), std::move(request_rows), std::move(allowed)});
        if (!instance) return std::unexpected(instance.error());
        SolveInput input;
        // The requests are copied into the input, while the network and access fill entries below
        // are referred to by pointer. `instance` must therefore stay in place, with its access
        // fill unchanged, until the chain has run.
        input.requests = instance->requests;
        input.options.optimizer = SensorOptimizer::EffectWeighted;
        input.options.hard_band_cutoff = hard_band_cutoff;
        input.network = &instance->network;
        for (const AccessFillEntry& entry : instance->context.access_fill) {
          const auto a = input.intern(entry.sensor_id);
          const auto b = input.intern(entry.target_id);
          // Packs the two interned ids into one 64-bit key, sensor in the upper half and target in
          // the lower: ids 1 and 2 give 4294967298. Widening comes before the shift so that the
          // sensor's bits are kept. If a pair occurs in several entries, the last one replaces the
          // earlier ones.
          input.pairs[(static_cast<std::uint64_t>(a) << 32) | b] = &entry;
        }
        std::vector<ExpandedTask> tasks;
        // Taking the first expansion is enough because hand_instance gives each request a single
        // task type. The index r ties the task to its request.
        for (std::size_t r = 0; r < input.requests.size(); ++r)
          tasks.push_back(ExpandedTask{input.requests[r].expand()[0], r, 0});
        // An empty schedule serves as the baseline for both the setup and the chain, so the two
        // start from the same point.
        const SensorSchedule baseline;
        const EffectWeightedSetup setup = effect_weighted_setup(input, tasks, baseline);
        // The seed is derived from the setup and the options, so both must be complete before this
        // line. It is returned with the draws so that a test can reproduce the sequence from it.
        const std::uint64_t seed = chain_seed(setup, input.options);
        std::vector<ChainDraw> trace;
        // The chain is run for its trace, which is filled through the last argument; its other
        // result is not used. The cutoff is the same value stored in the options above, and the
        // two must stay equal for the seed and the run to belong together.
        run_annealing_chain(setup, seed, baseline, hard_band_cutoff, chain_index, &trace);
        std::vector<Draw> draws;
        // The draws keep the order in which they were recorded, and the third value may be empty.
        for (const ChainDraw& d : trace) draws.emplace_back(d.i, d.j, d.u);
        return std::make_tuple(seed, std::move(draws));
      },
      "The chain seed of a hand-made instance and the draws of one annealing chain.");
  return add_function(m, context) && add_function(m, keys) && add_function(m, greedy) && add_function(m, chain);
}

}  // namespace nv::py
