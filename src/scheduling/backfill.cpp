// The backfill post-pass: extra looks in idle sensor time, never moving a committed look, kept
// `minimum_revisit_gap` away from every look on the same (sensor, target).
#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "parallel/cancel.hpp"
#include "scheduling/greedy.hpp"
#include "scheduling/local_search.hpp"
#include "scheduling/solve_schedule.hpp"

namespace nv {
namespace {

// Returned as the failure when a look handed to the pass names a sensor id that the network does
// not hold.
constexpr const char* BACKFILL_INVARIANT = "backfill invariant: a committed observation runs on a network sensor";

using Interval = std::pair<ModifiedJulianDate, ModifiedJulianDate>;
// Per timeline slot: target id -> the (start, end) of every look there, in the order added.
using CommittedIntervals = std::vector<std::unordered_map<std::string, std::vector<Interval>>>;

// Working state of one pass. Index `j` runs over `sensors`, while `timelines` and `committed` are
// indexed by the sensor's `slot`, so the two must not be mixed. `input` and `sensors` are
// references and have to outlive the struct. `looks` collects only what the pass adds; the looks
// it was given enter just the two occupancy records.
struct Backfill {
  const SolveInput& input;
  const std::vector<NetworkSensor>& sensors;
  SensorTimelines timelines;
  CommittedIntervals committed;
  std::vector<std::pair<std::size_t, ScheduledSensorTask>> looks;  // (sensor index, look)

  std::optional<Eigen::Vector3d> direction(std::size_t j, const std::string& target) const {
    return input.look_direction(sensors[j].sensor->id, target);
  }

  // Updates both occupancy records together, because `find_look` reads setup and busy time from
  // the timeline but the revisit rule from `committed`. Recording a look in one alone would let a
  // later seed overlap it or repeat the target too soon.
  void commit(std::size_t j, const SensorTask& task, const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
    const NetworkSensor& entry = sensors[j];
    commit_look(timelines.of(entry.slot), *entry.sensor, direction(j, task.target->id), start, end);
    committed[entry.slot][task.target->id].emplace_back(start, end);
  }

  struct Found {
    ModifiedJulianDate start;
    std::size_t sensor;
    ModifiedJulianDate end;
  };

  // Returns the earliest start over the allowed sensors without changing any state. It builds one
  // sorted list of blocked intervals per sensor, then slides a candidate start through each access
  // window until nothing conflicts.
  std::optional<Found> find_look(const SensorTask& seed) const {
    const TimeSpan revisit_gap = input.options.minimum_revisit_gap;
    std::optional<Found> best;
    std::vector<Interval> blocked;
    for (std::size_t j = 0; j < sensors.size(); ++j) {
      const NetworkSensor& entry = sensors[j];
      const Sensor& sensor = *entry.sensor;
      if (!sensor_allowed(seed, sensor.id)) continue;
      const AccessFillEntry* access = input.access_entry(sensor.id, seed.target->id);
      const auto [pair_direction, range] = pair_sight(access);
      const BusyList& busy = timelines.of(entry.slot);
      const BusyInterval* latest = latest_ending_interval(busy);
      // One angle, from the latest-ending busy interval to this target, sets the setup gap for
      // every start tried on this sensor. An empty timeline has no previous direction, so the
      // angle is zero.
      const double angle = latest != nullptr ? angle_between(latest->look_direction, pair_direction) : 0.0;
      blocked.clear();
      for (const BusyInterval& interval : busy) blocked.emplace_back(interval.block_start, interval.end);
      if (const auto found = committed[entry.slot].find(seed.target->id); found != committed[entry.slot].end()) {
        // Widening an earlier look of the same target by the revisit gap on both sides turns the
        // spacing rule into a plain overlap test. With a gap of 60 s, a look from 100 s to 110 s
        // blocks 40 s to 170 s.
        for (const Interval& look : found->second)
          blocked.emplace_back(look.first.sub_span(revisit_gap), look.second.add_span(revisit_gap));
      }
      // The conflict scan below stops at the first interval that begins at or after the
      // candidate's end, which is only valid on a list ordered by start.
      std::stable_sort(blocked.begin(), blocked.end(),
                       [](const Interval& a, const Interval& b) { return a.first < b.first; });
      const auto d = look_duration(seed.task_type, *seed.target, sensor, range);
      if (!d || access == nullptr) continue;
      const TimeSpan gap = setup_gap(sensor.steering_constraints, angle);
      std::optional<Slot> slot;
      for (const SensorAccess& window : access->windows) {
        ModifiedJulianDate s = window.start_epoch;
        // Each round tests the start `s` and, on a conflict, jumps past it. With duration 10,
        // setup gap 5 and blocked intervals 0-20 and 22-40, `s` goes from 0 to 25, meets the
        // second interval, moves to 45 and is accepted there as 45-55.
        for (;;) {
          const ModifiedJulianDate e = s.add_span(*d);
          if (e > window.end_epoch) break;
          // The setup gap is kept by comparing blocked ends with `s` minus the gap. A blocked
          // interval that ends exactly at the probe does not conflict.
          const ModifiedJulianDate probe = s.sub_span(gap);
          std::optional<ModifiedJulianDate> conflict;
          for (const Interval& b : blocked) {
            if (!(b.first < e)) break;
            // The latest conflicting end is kept, so one jump clears all the intervals that clash
            // with this start.
            if (b.second > probe && (!conflict || b.second > *conflict)) conflict = b.second;
          }
          if (!conflict) {
            slot = Slot{s, e};
            break;
          }
          const ModifiedJulianDate next = conflict->add_span(gap);
          // Ends the search of this window if the epoch arithmetic fails to move the start
          // forward, which would otherwise loop forever.
          if (!(next > s)) break;
          s = next;
        }
        // The first window that gives a slot settles this sensor, so the windows are expected in
        // time order for that slot to be its earliest.
        if (slot) break;
      }
      if (!slot || !(slot->start < slot->end)) continue;
      // The strict comparison leaves a tie with the sensor of lower index, which keeps the choice
      // deterministic.
      if (!best || slot->start < best->start) best = Found{slot->start, j, slot->end};
    }
    return best;
  }

  // One try of a seed; true when it placed a look.
  bool try_seed(const SensorTask& seed) {
    // The commit happens before the next seed is tried, so every later search already sees this
    // look as busy time and as a revisit constraint.
    const auto found = find_look(seed);
    if (!found) return false;
    commit(found->sensor, seed, found->start, found->end);
    looks.emplace_back(found->sensor, make_look(seed, sensors[found->sensor], found->start, found->end,
                                                SensorTaskProvenance::Backfill));
    return true;
  }
};

// Gives one seed per distinct pair of target and task type, in the order of the looks. The first
// look of a pair supplies the priority, weight and allowed sensors; later duplicates are dropped
// even if theirs differ.
std::vector<SensorTask> redundant_collection_seeds(const std::vector<ScheduledSensorTask>& looks) {
  std::vector<SensorTask> seeds;
  std::unordered_map<std::string, std::vector<SensorTaskType>> seen;
  for (const ScheduledSensorTask& look : looks) {
    if (look.provenance == SensorTaskProvenance::Backfill) continue;
    auto& types = seen[look.task.target->id];
    const SensorTaskType& type = look.task.task_type;
    if (std::any_of(types.begin(), types.end(),
                    [&](const SensorTaskType& known) { return task_types_identical(known, type); }))
      continue;
    types.push_back(type);
    seeds.push_back(SensorTask{look.task.target, type, look.task.priority, look.task.effect_weight, std::nullopt,
                               std::nullopt, look.task.allowed_sensors, std::nullopt});
  }
  return seeds;
}

// Seconds until a Custody target's position error outgrows its goal; none for other demand or
// without a horizon.
std::optional<double> custody_need(const SolveInput& input, const SensorTaskRequest& request, double horizon) {
  if (!input.horizon || !request.mission_effect) return std::nullopt;
  const auto* goal = request.mission_effect->get_if<SDAMissionEffect::Custody>();
  if (goal == nullptr) return std::nullopt;
  const Satellite& target = *request.satellite;
  // Declared outside the branch that fills it, because `samples` may point at it until the
  // interval has been computed.
  PositionErrorSamples computed{};
  const PositionErrorSamples* samples = nullptr;
  // Samples already held by the input are preferred; they are computed here only when the target
  // has no entry.
  if (input.position_errors != nullptr) {
    if (const auto found = input.position_errors->find(target.id); found != input.position_errors->end())
      samples = &found->second;
  }
  if (samples == nullptr) {
    computed = position_error_samples(target, input.horizon->first, input.horizon->second);
    samples = &computed;
  }
  const auto interval =
      custody_revisit_interval(*samples, target, horizon, goal->max_position_error, goal->maneuver_delta_v_bound);
  // A target for which no revisit interval comes out is ranked like demand without a custody goal.
  if (!interval) return std::nullopt;
  return span_seconds(*interval);
}

// Neediest first: the custody target whose error outgrows its goal soonest, then the demand
// without a custody goal in request order.
std::expected<std::vector<SensorTask>, Error> untasked_object_seeds(const SolveInput& input,
                                                                    const std::vector<ScheduledSensorTask>& looks) {
  double horizon = 0.0;
  if (input.horizon) {
    const auto measured = horizon_seconds(input.horizon->first, input.horizon->second);
    if (!measured) return std::unexpected(measured.error());
    horizon = *measured;
  }
  // Starts with the targets that have a goal look and then also takes in each request's target as
  // it is met. A target named by several requests therefore gives one seed, built from the first
  // of them.
  std::unordered_map<std::string, bool> seen;
  for (const ScheduledSensorTask& look : looks)
    if (look.provenance == SensorTaskProvenance::Goal) seen.emplace(look.task.target->id, true);
  std::vector<SensorTask> seeds;
  std::vector<std::optional<double>> needs;
  for (const SensorTaskRequest& request : input.requests) {
    if (!seen.emplace(request.satellite->id, true).second) continue;
    // The seed asks for a Sample whatever task types the request lists; only priority, weight and
    // allowed sensors come from the request.
    seeds.push_back(SensorTask{request.satellite, SensorTaskType::sample(), request.priority, request.effect_weight,
                               std::nullopt, std::nullopt, request.allowed_sensors, std::nullopt});
    needs.push_back(custody_need(input, request, horizon));
  }
  std::vector<std::size_t> order(seeds.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices so that `needs` and `seeds` stay aligned. Needs of none, 900, none and 300
  // seconds give the order 3, 1, 0, 2: the shortest need first, then those without one in their
  // original order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (needs[a].has_value() != needs[b].has_value()) return needs[a].has_value();
    if (!needs[a]) return false;
    return total_order_key(*needs[a]) < total_order_key(*needs[b]);
  });
  std::vector<SensorTask> sorted;
  sorted.reserve(seeds.size());
  for (std::size_t k : order) sorted.push_back(std::move(seeds[k]));
  return sorted;
}

}  // namespace

// Rebuilds the sensor timelines from the given looks, runs the passes of the chosen strategy over
// them, and merges old and new looks. A downtime strategy must be set, since it is dereferenced
// without a check. A network without sensors returns the looks as they came.
std::expected<std::vector<ScheduledSensorTask>, Error> backfill_schedule(const SolveInput& input,
                                                                         std::vector<ScheduledSensorTask> looks) {
  const std::vector<NetworkSensor> sensors = collect_network_sensors(*input.network);
  if (sensors.empty()) return looks;
  std::unordered_map<std::string_view, std::size_t> sensor_index;
  // If two sensors share an id, `try_emplace` keeps the first index, and every look with that id
  // is booked there.
  for (std::size_t j = 0; j < sensors.size(); ++j) sensor_index.try_emplace(sensors[j].sensor->id, j);
  std::vector<std::size_t> keys(looks.size());
  for (std::size_t k = 0; k < looks.size(); ++k) {
    const auto found = sensor_index.find(looks[k].sensor.id);
    if (found == sensor_index.end()) return std::unexpected(Error::failure(BACKFILL_INVARIANT));
    keys[k] = found->second;
  }

  Backfill state{input, sensors, SensorTimelines(sensors.size()), CommittedIntervals(sensors.size()), {}};
  std::vector<std::size_t> by_start(looks.size());
  std::iota(by_start.begin(), by_start.end(), std::size_t{0});
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&](std::size_t a, std::size_t b) { return looks[a].start < looks[b].start; });
  // Replayed by start time, with ties in input order, so the caller's looks need not arrive sorted
  // by time.
  for (std::size_t k : by_start) state.commit(keys[k], looks[k].task, looks[k].start, looks[k].end);

  std::uint64_t placed = 0;
  // Tries each seed once and reports whether any was placed. `placed` lives outside the lambda, so
  // the look limit covers all passes of the run together.
  const auto pass = [&](const std::vector<SensorTask>& seeds) {
    bool any = false;
    for (const SensorTask& seed : seeds) {
      if (placed >= BACKFILL_LOOK_LIMIT || parallel::stop_requested()) break;
      if (state.try_seed(seed)) {
        ++placed;
        any = true;
      }
    }
    return any;
  };
  switch (*input.options.downtime_strategy) {
    case SensorDowntimeStrategy::RedundantCollection: {
      const auto seeds = redundant_collection_seeds(looks);
      // Rounds repeat until one places nothing. Each further round needs at least one new look and
      // `placed` is capped, so the loop ends.
      while (placed < BACKFILL_LOOK_LIMIT && !parallel::stop_requested() && pass(seeds)) {
      }
      break;
    }
    case SensorDowntimeStrategy::UntaskedObjectCoverage: {
      auto seeds = untasked_object_seeds(input, looks);
      if (!seeds) return std::unexpected(std::move(seeds.error()));
      pass(*seeds);
      break;
    }
    case SensorDowntimeStrategy::Hybrid: {
      // A single round of redundant looks goes first and takes its time before the untasked
      // targets are tried. The seeds below come from `looks`, not from `state.looks`, so this
      // round does not change which targets count as untasked.
      pass(redundant_collection_seeds(looks));
      auto seeds = untasked_object_seeds(input, looks);
      if (!seeds) return std::unexpected(std::move(seeds.error()));
      pass(*seeds);
      break;
    }
  }
  // A stop discards the whole result, including looks already placed, rather than returning a
  // partly filled schedule.
  if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));

  std::vector<std::pair<std::size_t, ScheduledSensorTask>> keyed;
  keyed.reserve(looks.size() + state.looks.size());
  for (std::size_t k = 0; k < looks.size(); ++k) keyed.emplace_back(keys[k], std::move(looks[k]));
  for (auto& look : state.looks) keyed.push_back(std::move(look));
  // Orders by sensor index, then by start. The given looks were appended first and the sort is
  // stable, so on equal starts they stay ahead of the added ones.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.start < b.second.start;
  });
  std::vector<ScheduledSensorTask> merged;
  merged.reserve(keyed.size());
  for (auto& k : keyed) merged.push_back(std::move(k.second));
  return merged;
}

}  // namespace nv
