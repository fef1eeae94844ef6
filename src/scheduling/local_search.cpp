#include "scheduling/local_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "parallel/cancel.hpp"
#include "scheduling/detail/local_search_budget.hpp"
#include "scheduling/detail/local_search_pruning.hpp"

namespace nv {

namespace detail {
std::atomic<bool> local_search_pruning{true};
std::atomic<std::uint64_t> local_search_work_limit_override{0};
}  // namespace detail

BusyInterval latest_ending_busy_interval(const BusyList& list, const Sensor& sensor,
                                         const std::optional<Eigen::Vector3d>& direction,
                                         const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  const BusyInterval* latest = latest_ending_interval(list);
  const double angle = latest != nullptr ? angle_between(latest->look_direction, direction) : 0.0;
  const TimeSpan gap = setup_gap(sensor.steering_constraints, angle);
  return BusyInterval{direction, start.sub_span(gap), end};
}

void commit_look(BusyList& list, const Sensor& sensor, const std::optional<Eigen::Vector3d>& direction,
                 const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  insert_busy_interval(list, latest_ending_busy_interval(list, sensor, direction, start, end));
}

std::vector<TaskSensorCandidate> task_candidates(const SolveInput& input, std::span<const NetworkSensor> sensors,
                                                 const SensorTask& task) {
  std::vector<TaskSensorCandidate> candidates(sensors.size());
  for (std::size_t j = 0; j < sensors.size(); ++j) {
    const Sensor& sensor = *sensors[j].sensor;
    TaskSensorCandidate& c = candidates[j];
    c.eligible = sensor_allowed(task, sensor.id);
    if (!c.eligible) continue;
    const AccessFillEntry* access = input.access_entry(sensor.id, task.target->id);
    double range = 0.0;
    if (access != nullptr && access->first_window_line_of_sight) {
      c.look_direction = access->first_window_line_of_sight->direction;
      range = access->first_window_line_of_sight->range;
    }
    c.look_duration = look_duration(task.task_type, *task.target, sensor, range);
    c.earliest_start = task.earliest_start;
    if (access != nullptr) c.windows = access->windows;
  }
  return candidates;
}

namespace {

// The start of `window` clipped to the candidate's earliest start, or nothing when the window
// ends at or before it.
std::optional<ModifiedJulianDate> clipped_window_start(const TaskSensorCandidate& c, const SensorAccess& window) {
  ModifiedJulianDate s = window.start_epoch;
  if (c.earliest_start) {
    if (!(window.end_epoch > *c.earliest_start)) return std::nullopt;
    s = std::max(s, *c.earliest_start);
  }
  return s;
}

// Whether `window`, clipped to the earliest start, holds the candidate's look on an empty
// timeline (the candidate has a look duration).
bool window_holds_look(const TaskSensorCandidate& c, const SensorAccess& window) {
  const auto s = clipped_window_start(c, window);
  return s && !(s->add_span(*c.look_duration) > window.end_epoch);
}

constexpr TimeSpan LARGEST_GAP{MAX_EPOCH_DAYS, NANOSECONDS_PER_DAY - 1};

// The latest-ending interval of a busy list, kept as intervals are added in order so that no
// insertion has to scan its list for it.
struct LatestEnding {
  bool present = false;
  BusyInterval interval;

  // The rule of latest_ending_interval: the greatest end, the later one in the list among equal
  // ends. A new interval goes before every interval with its block start, so it comes later in
  // the list than the kept one only when its block start is greater.
  // True when the added interval becomes the latest-ending one.
  bool add(const BusyInterval& added) {
    if (present && !(added.end > interval.end) &&
        !(added.end == interval.end && added.block_start > interval.block_start))
      return false;
    present = true;
    interval = added;
    return true;
  }
  const BusyInterval* get() const { return present ? &interval : nullptr; }
};

// The busy interval of a look charged against the list's latest-ending interval.
BusyInterval charged_interval(const LatestEnding& latest, const Sensor& sensor,
                              const std::optional<Eigen::Vector3d>& direction, const ModifiedJulianDate& start,
                              const ModifiedJulianDate& end) {
  const double angle = latest.present ? angle_between(latest.interval.look_direction, direction) : 0.0;
  return BusyInterval{direction, start.sub_span(setup_gap(sensor.steering_constraints, angle)), end};
}

// Each list's running greatest end: the scanning probe's conflict over the intervals starting
// before the probe's end is the greatest end among them when it passes the probe's start.
using RunningEnds = std::vector<ModifiedJulianDate>;

bool block_start_before(const BusyInterval& interval, const ModifiedJulianDate& epoch) {
  return interval.block_start < epoch;
}

void refresh_running_ends(const BusyList& list, RunningEnds& ends, std::size_t from) {
  ends.resize(list.size());
  for (std::size_t r = from; r < list.size(); ++r) ends[r] = r == 0 ? list[r].end : std::max(ends[r - 1], list[r].end);
}

// The slot search of find_slot with the scanning probe, answered from the running ends in
// logarithmic time instead of by a walk from the front of the list.
std::optional<Slot> scanning_slot(const TaskSensorCandidate& candidate, const BusyList& busy, const RunningEnds& ends,
                                  const std::optional<SensorSteeringConstraints>& steering, double slew_angle) {
  if (!candidate.look_duration) return std::nullopt;
  const TimeSpan gap = setup_gap(steering, slew_angle);
  const TimeSpan d = *candidate.look_duration;
  const auto& floor = candidate.earliest_start;
  for (const SensorAccess& window : candidate.windows) {
    ModifiedJulianDate s = window.start_epoch;
    if (floor) {
      if (!(window.end_epoch > *floor)) continue;
      s = std::max(s, *floor);
    }
    for (;;) {
      const ModifiedJulianDate e = s.add_span(d);
      if (e > window.end_epoch) break;
      const auto c =
          static_cast<std::size_t>(std::lower_bound(busy.begin(), busy.end(), e, block_start_before) - busy.begin());
      if (c == 0 || !(ends[c - 1] > s.sub_span(gap))) return Slot{s, e};
      const ModifiedJulianDate next = ends[c - 1].add_span(gap);
      if (!(next > s)) break;
      s = next;
    }
  }
  return std::nullopt;
}

// A copy-on-write overlay over the base timelines of one candidate.
class TrialTimelines {
 public:
  TrialTimelines(const SensorTimelines& base, const std::vector<LatestEnding>& base_latest,
                 const std::vector<RunningEnds>& base_ends)
      : base_(base),
        base_latest_(base_latest),
        base_ends_(base_ends),
        trial_(base.lists.size()),
        latest_(base.lists.size()),
        ends_(base.lists.size()),
        changed_(base.lists.size(), 0) {}

  bool changed(std::size_t slot) const { return changed_[slot] != 0; }
  const BusyList& of(std::size_t slot) const { return changed_[slot] ? trial_[slot] : base_.of(slot); }
  const LatestEnding& latest(std::size_t slot) const { return changed_[slot] ? latest_[slot] : base_latest_[slot]; }
  const RunningEnds& ends(std::size_t slot) const { return changed_[slot] ? ends_[slot] : base_ends_[slot]; }
  // Starts the slot's trial list: a copy of its base list, or empty.
  void change(std::size_t slot, bool copy_base) {
    if (changed_[slot]) {
      if (!copy_base) {
        trial_[slot].clear();
        ends_[slot].clear();
        latest_[slot] = {};
      }
      return;
    }
    changed_[slot] = 1;
    order_.push_back(slot);
    if (copy_base) {
      trial_[slot] = base_.of(slot);
      ends_[slot] = base_ends_[slot];
      latest_[slot] = base_latest_[slot];
    } else {
      trial_[slot].clear();
      ends_[slot].clear();
      latest_[slot] = {};
    }
  }
  // Adds a look to a slot already started with change().
  void add(std::size_t slot, const Sensor& sensor, const std::optional<Eigen::Vector3d>& direction,
           const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
    add_interval(slot, charged_interval(latest_[slot], sensor, direction, start, end));
  }
  // Adds an interval already charged against the slot's latest-ending one; true when it becomes
  // the latest-ending one.
  bool add_interval(std::size_t slot, BusyInterval interval) {
    const bool latest = latest_[slot].add(interval);
    BusyList& list = trial_[slot];
    const auto at = std::lower_bound(list.begin(), list.end(), interval.block_start, block_start_before);
    const auto from = static_cast<std::size_t>(at - list.begin());
    list.insert(at, std::move(interval));
    refresh_running_ends(list, ends_[slot], from);
    return latest;
  }
  // For a slot started with change(): its list to edit in place, then its running ends refreshed
  // from the first edited position, and its latest-ending interval when the edit changed it.
  BusyList& mutable_list(std::size_t slot) { return trial_[slot]; }
  void refresh_ends(std::size_t slot, std::size_t from) { refresh_running_ends(trial_[slot], ends_[slot], from); }
  void set_latest(std::size_t slot, const LatestEnding& latest) { latest_[slot] = latest; }
  void discard() {
    for (std::size_t slot : order_) {
      trial_[slot].clear();
      ends_[slot].clear();
      latest_[slot] = {};
      changed_[slot] = 0;
    }
    order_.clear();
  }

 private:
  const SensorTimelines& base_;
  const std::vector<LatestEnding>& base_latest_;
  const std::vector<RunningEnds>& base_ends_;
  std::vector<BusyList> trial_;
  std::vector<LatestEnding> latest_;
  std::vector<RunningEnds> ends_;
  std::vector<std::uint8_t> changed_;
  std::vector<std::size_t> order_;
};

// A look whose interval a rebuild moves: the look and its new block start.
using Moved = std::pair<std::size_t, ModifiedJulianDate>;

struct Pass {
  WorkingSchedule& ws;
  const SolveInput& input;
  CandidateCache& cache;
  LocalSearchBudget& budget;

  // Counts work in units of about one slot search or one look visited; true once the run's
  // budget is spent, after which no trial starts.
  bool spend(std::uint64_t units) {
    budget.spent += units;
    return budget.spent > budget.limit;
  }
  bool spent() const { return budget.spent > budget.limit; }

  // The run's cache entries by task (map nodes stay where they are as the map grows).
  std::vector<const std::vector<TaskSensorCandidate>*> candidate_entries;

  const std::vector<TaskSensorCandidate>& candidates(std::size_t task) {
    if (candidate_entries.size() != ws.tasks.size()) candidate_entries.assign(ws.tasks.size(), nullptr);
    if (candidate_entries[task] != nullptr) return *candidate_entries[task];
    auto found = cache.find(task);
    if (found == cache.end())
      found = cache.emplace(task, task_candidates(input, ws.sensors, *ws.tasks[task].task)).first;
    candidate_entries[task] = &found->second;
    return found->second;
  }

  // Per task: its slot on every sensor's base list (for the sensors a trial leaves alone), with
  // the sensor generation each entry was found at.
  struct BaseSlots {
    std::vector<std::optional<Slot>> slots;
    std::vector<std::uint64_t> generation;
  };
  std::unordered_map<std::size_t, BaseSlots> base_slots;

  std::optional<Slot> slot_on(std::size_t task, std::size_t j, const BusyList& list, const RunningEnds& ends,
                              const LatestEnding& latest, std::optional<double> angle_override) {
    const TaskSensorCandidate& c = candidates(task)[j];
    const double angle = angle_override   ? *angle_override
                         : latest.present ? angle_between(latest.interval.look_direction, c.look_direction)
                                          : 0.0;
    return scanning_slot(c, list, ends, ws.sensors[j].sensor->steering_constraints, angle);
  }

  std::optional<Slot> sensor_slot(std::size_t task, std::size_t j, const TrialTimelines& trial,
                                  std::optional<double> angle_override = std::nullopt) {
    const std::size_t slot = ws.sensors[j].slot;
    return slot_on(task, j, trial.of(slot), trial.ends(slot), trial.latest(slot), angle_override);
  }

  std::optional<Slot> base_slot(std::size_t task, std::size_t j, std::optional<double> angle_override) {
    const std::size_t slot = ws.sensors[j].slot;
    return slot_on(task, j, base.of(slot), base_ends[slot], base_latest[slot], angle_override);
  }

  const std::vector<std::optional<Slot>>& base_slots_of(std::size_t task) {
    BaseSlots& entry = base_slots[task];
    const auto& cands = candidates(task);
    if (entry.slots.empty()) {
      entry.slots.resize(ws.sensors.size());
      entry.generation.assign(ws.sensors.size(), ~std::uint64_t{0});
    }
    for (std::size_t k = 0; k < ws.sensors.size(); ++k) {
      if (entry.generation[k] == sensor_generation[k]) continue;
      entry.generation[k] = sensor_generation[k];
      entry.slots[k] = cands[k].eligible && cands[k].look_duration ? base_slot(task, k, std::nullopt) : std::nullopt;
    }
    return entry.slots;
  }

  std::optional<Placement> earliest_placement(std::size_t task, const TrialTimelines& trial) {
    spend(ws.sensors.size());
    const auto& cands = candidates(task);
    const std::vector<std::optional<Slot>>* cached = nullptr;
    std::optional<Placement> best;
    for (std::size_t j = 0; j < ws.sensors.size(); ++j) {
      const TaskSensorCandidate& c = cands[j];
      if (!c.eligible || !c.look_duration) continue;
      std::optional<Slot> slot;
      if (trial.changed(ws.sensors[j].slot)) {
        slot = sensor_slot(task, j, trial);
      } else {
        if (cached == nullptr) cached = &base_slots_of(task);
        slot = (*cached)[j];
      }
      if (slot && (!best || slot->start < best->start)) best = Placement{task, j, slot->start, slot->end};
    }
    return best;
  }

  void insert_look(TrialTimelines& trial, std::size_t task, std::size_t sensor, const ModifiedJulianDate& start,
                   const ModifiedJulianDate& end) {
    const NetworkSensor& entry = ws.sensors[sensor];
    trial.change(entry.slot, true);
    trial.add(entry.slot, *entry.sensor, candidates(task)[sensor].look_direction, start, end);
  }

  void rebuild(TrialTimelines& trial, const std::vector<std::vector<std::size_t>>& slot_lists, std::size_t sensor,
               std::size_t skip_a, std::size_t skip_b) {
    const std::size_t slot = ws.sensors[sensor].slot;
    const Sensor& charged = *ws.sensors[sensor].sensor;
    spend(1 + slot_lists[sensor].size());
    if (!shared_slots) return patch_rebuild(trial, sensor, skip_a, skip_b);
    trial.change(slot, false);
    // While the latest-ending look is the one the base build charged a look against, the look's
    // interval is its base one.
    std::size_t latest = NONE;
    for (std::size_t p : slot_lists[sensor]) {
      if (p == skip_a || p == skip_b) continue;
      const Placement& placement = ws.placements[p];
      const auto& direction = candidates(placement.task)[sensor].look_direction;
      BusyInterval interval =
          !shared_slots && latest == latest_before[p]
              ? BusyInterval{direction, base_block_start[p], placement.end}
              : charged_interval(trial.latest(slot), charged, direction, placement.start, placement.end);
      if (trial.add_interval(slot, std::move(interval))) latest = p;
    }
  }
  // The rebuilt list as the base list with the removed intervals taken out and the intervals the
  // rebuild charges differently moved: the same multiset of intervals, and the slot search reads
  // nothing else (equal block starts fall on the same side of every probe).
  std::vector<Moved> moved_buffer;

  void patch_rebuild(TrialTimelines& trial, std::size_t sensor, std::size_t skip_a, std::size_t skip_b) {
    const std::size_t slot = ws.sensors[sensor].slot;
    std::size_t r1 = NONE;
    std::size_t r2 = NONE;
    for (std::size_t p : {skip_a, skip_b}) {
      if (p == NONE || ws.placements[p].sensor != sensor) continue;
      if (r1 == NONE)
        r1 = rank_in_sensor[p];
      else if (rank_in_sensor[p] != r1)
        r2 = rank_in_sensor[p];
    }
    trial.change(slot, true);
    if (r1 == NONE) return;
    moved_buffer.clear();
    LatestEnding final_state;
    const Removal change = simulate_removal(sensor, r1, r2, &moved_buffer, &final_state);
    const std::vector<std::size_t>& looks = slot_lists[sensor];
    BusyList& list = trial.mutable_list(slot);
    std::size_t first_changed = list.size();
    const auto take_out = [&](std::size_t p) {
      auto at = std::lower_bound(list.begin(), list.end(), base_block_start[p], block_start_before);
      while (at != list.end() && at->block_start == base_block_start[p] && at->end != ws.placements[p].end) ++at;
      if (at == list.end() || at->block_start != base_block_start[p]) return;  // not reached: every look is listed
      first_changed = std::min(first_changed, static_cast<std::size_t>(at - list.begin()));
      list.erase(at);
    };
    take_out(looks[r1]);
    if (r2 != NONE) take_out(looks[r2]);
    for (const auto& [p, block_start] : moved_buffer) take_out(p);
    for (const auto& [p, block_start] : moved_buffer) {
      const auto at = std::lower_bound(list.begin(), list.end(), block_start, block_start_before);
      first_changed = std::min(first_changed, static_cast<std::size_t>(at - list.begin()));
      list.insert(at, BusyInterval{direction_of(p), block_start, ws.placements[p].end});
    }
    trial.refresh_ends(slot, first_changed);
    if (change.rejoins_at == looks.size()) trial.set_latest(slot, final_state);
  }

  // Sensors on which the task could be placed at all: eligible, a look duration, and a window
  // that holds the look on an empty timeline.
  std::vector<std::uint8_t> usable_sensors(std::size_t task) {
    const auto& cands = candidates(task);
    std::vector<std::uint8_t> usable(ws.sensors.size(), 0);
    for (std::size_t j = 0; j < ws.sensors.size(); ++j) {
      const TaskSensorCandidate& c = cands[j];
      if (!c.eligible || !c.look_duration) continue;
      for (const SensorAccess& window : c.windows) {
        if (window_holds_look(c, window)) {
          usable[j] = 1;
          break;
        }
      }
    }
    return usable;
  }

  void accept(std::size_t t, const Placement& slot) {
    spend(ws.unplaced.size());
    dirty.push_back(slot.sensor);
    ws.placements.push_back(slot);
    const auto at = std::find(ws.unplaced.begin(), ws.unplaced.end(), t);
    if (at != ws.unplaced.end()) ws.unplaced.erase(at);
  }

  // The base timelines and the per-sensor slot lists, rebuilt only after an accepted move: a
  // candidate that fails changes nothing the next one sees.
  SensorTimelines base{0};
  std::vector<LatestEnding> base_latest;
  std::vector<RunningEnds> base_ends;
  std::vector<std::vector<std::size_t>> slot_lists;

  // What taking one look off its sensor changes in the rebuilt list: the span covering the
  // removed interval and every interval whose block start moves (a later look charged against
  // another latest-ending look), the rank where the rebuild meets the base again, and whether
  // the list's latest-ending interval changes (which changes the gap of every new look).
  struct Removal {
    ModifiedJulianDate lo;
    ModifiedJulianDate hi;
    std::size_t rejoins_at = 0;
    bool changes_latest = false;
  };
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  // Per placement: rank in its sensor's slot list, base block start, the latest-ending look of
  // its list when it was added, and its removal.
  std::vector<std::size_t> rank_in_sensor;
  std::vector<ModifiedJulianDate> base_block_start;
  std::vector<std::size_t> latest_before;
  std::vector<Removal> removal;
  // Per sensor: the latest-ending look after the base build, the running greatest `hi` of the
  // removals in rank order, the third greatest distinct look end, the largest setup gap, and
  // whether every look direction on it is finite.
  std::vector<std::size_t> final_latest;
  std::vector<std::vector<ModifiedJulianDate>> running_hi;
  std::vector<std::optional<ModifiedJulianDate>> latest_end;
  std::vector<std::optional<ModifiedJulianDate>> second_end;
  std::vector<TimeSpan> largest_gap;
  std::vector<std::uint8_t> finite_directions;
  // Sensors sharing an id share one list: the removal analysis assumes one sensor per list.
  bool shared_slots = false;

  const std::optional<Eigen::Vector3d>& direction_of(std::size_t p) {
    return candidates(ws.placements[p].task)[ws.placements[p].sensor].look_direction;
  }

  // Sensors whose looks changed since their base data was built, and a generation per sensor
  // that the cached base slots compare against.
  std::vector<std::size_t> dirty;
  bool base_built = false;
  std::vector<std::uint64_t> sensor_generation;

  void move_look(std::size_t p, const Placement& to) {
    dirty.push_back(ws.placements[p].sensor);
    dirty.push_back(to.sensor);
    ws.placements[p] = to;
  }

  // Brings the base up to date: everything on first use or with shared ids, else only the
  // sensors an accepted move touched (a sensor's base list depends on its own looks alone).
  void ensure_base() {
    if (base_built && dirty.empty()) return;
    if (!base_built) {
      shared_slots = false;
      for (std::size_t k = 0; k < ws.sensors.size(); ++k) shared_slots = shared_slots || ws.sensors[k].slot != k;
      sensor_generation.assign(ws.sensors.size(), 0);
    }
    if (shared_slots || !base_built) {
      build_base();
      base_built = true;
      dirty.clear();
      return;
    }
    std::sort(dirty.begin(), dirty.end());
    dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
    const std::size_t before = tail_mask.size();
    resize_per_placement();
    spend(ws.placements.size());
    for (std::size_t k : dirty) build_sensor(k);
    for (std::size_t p = 0; p < ws.placements.size(); ++p) {
      if (p >= before) {
        tail_mask[p] = tail_bits(p, nullptr);
        continue;
      }
      tail_mask[p] = tail_bits(p, &tail_mask[p]);
    }
    dirty.clear();
  }

  void resize_per_placement() {
    const std::size_t count = ws.placements.size();
    rank_in_sensor.resize(count, 0);
    base_block_start.resize(count, ModifiedJulianDate{});
    latest_before.resize(count, NONE);
    removal.resize(count, Removal{});
    tail_mask.resize(count, 0);
  }

  void build_base() {
    const std::size_t n = ws.sensors.size();
    base = SensorTimelines(n);
    base_latest.assign(n, {});
    base_ends.assign(n, {});
    slot_lists.assign(n, {});
    for (auto& generation : sensor_generation) ++generation;
    rank_in_sensor.clear();
    base_block_start.clear();
    latest_before.clear();
    removal.clear();
    tail_mask.clear();
    resize_per_placement();
    if (shared_slots) {
      build_shared_base();
      return;
    }
    final_latest.assign(n, NONE);
    running_hi.assign(n, {});
    latest_end.assign(n, std::nullopt);
    second_end.assign(n, std::nullopt);
    largest_gap.assign(n, TimeSpan{});
    finite_directions.assign(n, 1);
    for (std::size_t k = 0; k < n; ++k) build_sensor(k);
    for (std::size_t p = 0; p < ws.placements.size(); ++p) tail_mask[p] = tail_bits(p, nullptr);
  }

  // Sensors sharing an id: all looks in start order into their shared lists.
  void build_shared_base() {
    const std::size_t count = ws.placements.size();
    std::vector<std::size_t> by_start(count);
    std::iota(by_start.begin(), by_start.end(), std::size_t{0});
    std::stable_sort(by_start.begin(), by_start.end(),
                     [&](std::size_t a, std::size_t b) { return ws.placements[a].start < ws.placements[b].start; });
    for (std::size_t p : by_start) {
      const Placement& placement = ws.placements[p];
      const NetworkSensor& entry = ws.sensors[placement.sensor];
      BusyInterval interval =
          charged_interval(base_latest[entry.slot], *entry.sensor, direction_of(p), placement.start, placement.end);
      base_latest[entry.slot].add(interval);
      insert_busy_interval(base.of(entry.slot), std::move(interval));
      rank_in_sensor[p] = slot_lists[placement.sensor].size();
      slot_lists[placement.sensor].push_back(p);
    }
    for (std::size_t k = 0; k < ws.sensors.size(); ++k) refresh_running_ends(base.of(k), base_ends[k], 0);
  }

  // One sensor's looks in start order (table order among equal starts), its base list, and what
  // taking each look off it changes.
  void build_sensor(std::size_t k) {
    spend(ws.placements.size());
    ++sensor_generation[k];
    std::vector<std::size_t>& looks = slot_lists[k];
    looks.clear();
    for (std::size_t p = 0; p < ws.placements.size(); ++p)
      if (ws.placements[p].sensor == k) looks.push_back(p);
    std::stable_sort(looks.begin(), looks.end(),
                     [&](std::size_t a, std::size_t b) { return ws.placements[a].start < ws.placements[b].start; });
    BusyList& list = base.of(k);
    list.clear();
    base_latest[k] = {};
    std::size_t latest_look = NONE;
    finite_directions[k] = 1;
    for (std::size_t r = 0; r < looks.size(); ++r) {
      const std::size_t p = looks[r];
      const Placement& placement = ws.placements[p];
      const auto& direction = direction_of(p);
      if (direction && !direction->allFinite()) finite_directions[k] = 0;
      BusyInterval interval =
          charged_interval(base_latest[k], *ws.sensors[k].sensor, direction, placement.start, placement.end);
      latest_before[p] = latest_look;
      base_block_start[p] = interval.block_start;
      if (base_latest[k].add(interval)) latest_look = p;
      insert_busy_interval(list, std::move(interval));
      rank_in_sensor[p] = r;
    }
    refresh_running_ends(list, base_ends[k], 0);
    final_latest[k] = latest_look;
    largest_gap[k] = setup_gap(ws.sensors[k].sensor->steering_constraints, std::numbers::pi);
    running_hi[k].clear();
    std::vector<ModifiedJulianDate> ends;
    for (std::size_t r = 0; r < looks.size(); ++r) {
      removal[looks[r]] = simulate_removal(k, r, NONE);
      const ModifiedJulianDate& hi = removal[looks[r]].hi;
      running_hi[k].push_back(r == 0 ? hi : std::max(running_hi[k].back(), hi));
      ends.push_back(ws.placements[looks[r]].end);
    }
    // Ends with repeats: one look off the sensor leaves the second greatest.
    std::sort(ends.begin(), ends.end(), std::greater<>());
    latest_end[k] = ends.empty() ? std::nullopt : std::optional(ends[0]);
    second_end[k] = ends.size() < 2 ? std::nullopt : std::optional(ends[1]);
  }

  // Replays the rebuild of sensor k without the looks at ranks r1 and r2 (NONE for one look)
  // from the first removed rank until its state meets the base build's again.
  Removal simulate_removal(std::size_t k, std::size_t r1, std::size_t r2, std::vector<Moved>* moved = nullptr,
                           LatestEnding* final_state = nullptr) {
    const std::vector<std::size_t>& looks = slot_lists[k];
    const Sensor& sensor = *ws.sensors[k].sensor;
    const std::size_t first = r2 == NONE ? r1 : std::min(r1, r2);
    const std::size_t last = r2 == NONE ? r1 : std::max(r1, r2);
    Removal out;
    out.lo = base_block_start[looks[r1]];
    out.hi = ws.placements[looks[r1]].end;
    const auto include = [&](const ModifiedJulianDate& lo, const ModifiedJulianDate& hi) {
      out.lo = std::min(out.lo, lo);
      out.hi = std::max(out.hi, hi);
    };
    if (r2 != NONE) include(base_block_start[looks[r2]], ws.placements[looks[r2]].end);
    std::size_t latest = latest_before[looks[first]];
    LatestEnding state;
    if (latest != NONE)
      state.add(BusyInterval{direction_of(latest), base_block_start[latest], ws.placements[latest].end});
    for (std::size_t r = first + 1; r < looks.size(); ++r) {
      if (r == r1 || r == r2) continue;
      ++budget.spent;
      const std::size_t p = looks[r];
      if (r > last && latest == latest_before[p] &&
          (latest == NONE || state.interval.block_start == base_block_start[latest])) {
        out.rejoins_at = r;
        return out;
      }
      const Placement& placement = ws.placements[p];
      const BusyInterval interval = charged_interval(state, sensor, direction_of(p), placement.start, placement.end);
      if (interval.block_start != base_block_start[p]) {
        include(std::min(interval.block_start, base_block_start[p]), placement.end);
        if (moved != nullptr) moved->emplace_back(p, interval.block_start);
      }
      if (state.add(interval)) latest = p;
    }
    out.rejoins_at = looks.size();
    if (final_state != nullptr) *final_state = state;
    out.changes_latest =
        latest != final_latest[k] || (latest != NONE && state.interval.block_start != base_block_start[latest]);
    return out;
  }

  // The candidate's usable windows on a sensor, each clipped to its earliest start.
  std::vector<std::pair<ModifiedJulianDate, ModifiedJulianDate>> usable_windows(std::size_t t, std::size_t sensor) {
    const TaskSensorCandidate& c = candidates(t)[sensor];
    std::vector<std::pair<ModifiedJulianDate, ModifiedJulianDate>> out;
    for (const SensorAccess& window : c.windows) {
      if (const auto a = clipped_window_start(c, window)) out.emplace_back(*a, window.end_epoch);
    }
    return out;
  }

  // Whether a look of the candidate fits in (a, b) inside one of the windows, gap aside.
  bool holds(std::size_t t, std::size_t sensor, const std::vector<std::pair<ModifiedJulianDate, ModifiedJulianDate>>& w,
             const std::optional<ModifiedJulianDate>& a, const std::optional<ModifiedJulianDate>& b) {
    const TimeSpan d = *candidates(t)[sensor].look_duration;
    for (const auto& [ws_, we] : w) {
      const ModifiedJulianDate x = a ? std::max(*a, ws_) : ws_;
      const ModifiedJulianDate limit = b ? std::min(*b, we) : we;
      if (!(x.add_span(d) > limit)) return true;
    }
    return false;
  }

  // The neighbours of each look on its sensor in start order (looks on one sensor never overlap).
  std::vector<std::size_t> rank_of;

  void mark_freed_time(std::size_t t, const std::vector<std::uint8_t>& usable, std::vector<std::uint8_t>& frees,
                       std::vector<std::uint8_t>& room) {
    spend(ws.placements.size());
    rank_of.assign(ws.placements.size(), 0);
    for (std::size_t j = 0; j < ws.sensors.size(); ++j) {
      const std::vector<std::size_t>& looks = slot_lists[j];
      for (std::size_t r = 0; r < looks.size(); ++r) rank_of[looks[r]] = r;
      if (!usable[j]) continue;
      const auto w = usable_windows(t, j);
      const auto end_of = [&](std::size_t r) { return ws.placements[looks[r]].end; };
      const auto start_of = [&](std::size_t r) { return ws.placements[looks[r]].start; };
      bool any = false;
      for (std::size_t r = 0; r <= looks.size() && !any; ++r) {
        const std::optional<ModifiedJulianDate> a = r == 0 ? std::nullopt : std::optional(end_of(r - 1));
        const std::optional<ModifiedJulianDate> b = r == looks.size() ? std::nullopt : std::optional(start_of(r));
        any = holds(t, j, w, a, b);
      }
      room[j] = any ? 1 : 0;
      if (any) continue;
      for (std::size_t r = 0; r < looks.size(); ++r) {
        const std::optional<ModifiedJulianDate> a = r == 0 ? std::nullopt : std::optional(end_of(r - 1));
        const std::optional<ModifiedJulianDate> b =
            r + 1 == looks.size() ? std::nullopt : std::optional(start_of(r + 1));
        frees[looks[r]] = holds(t, j, w, a, b) ? 1 : 0;
      }
    }
  }

  // Two looks off one sensor: a stretch the candidate can use appears only around one of them,
  // or across both when they are neighbours.
  bool pair_frees(std::size_t t, std::size_t i, std::size_t j, const std::vector<std::uint8_t>& frees,
                  const std::vector<std::uint8_t>& room) {
    const std::size_t s = ws.placements[i].sensor;
    if (room[s] || frees[i] || frees[j]) return true;
    std::size_t lo = rank_of[i], hi = rank_of[j];
    if (lo > hi) std::swap(lo, hi);
    if (hi != lo + 1) return false;
    const std::vector<std::size_t>& looks = slot_lists[s];
    const std::optional<ModifiedJulianDate> a =
        lo == 0 ? std::nullopt : std::optional(ws.placements[looks[lo - 1]].end);
    const std::optional<ModifiedJulianDate> b =
        hi + 1 == looks.size() ? std::nullopt : std::optional(ws.placements[looks[hi + 1]].start);
    return holds(t, s, usable_windows(t, s), a, b);
  }

  // Moves look i (and j) off their sensors, places t, then re-places i's and j's tasks; true and
  // the schedule changed when all fit.
  bool try_pair_move(TrialTimelines& trial, std::size_t t, std::size_t i, std::size_t j) {
    const std::size_t si = ws.placements[i].sensor;
    const std::size_t sj = ws.placements[j].sensor;
    rebuild(trial, slot_lists, si, i, j);
    if (sj != si) rebuild(trial, slot_lists, sj, i, j);
    bool accepted = false;
    if (const auto slot_t = earliest_placement(t, trial)) {
      insert_look(trial, t, slot_t->sensor, slot_t->start, slot_t->end);
      if (const auto moved_i = earliest_placement(ws.placements[i].task, trial)) {
        insert_look(trial, moved_i->task, moved_i->sensor, moved_i->start, moved_i->end);
        if (const auto moved_j = earliest_placement(ws.placements[j].task, trial)) {
          move_look(i, *moved_i);
          move_look(j, *moved_j);
          accept(t, *slot_t);
          accepted = true;
        }
      }
    }
    trial.discard();
    return accepted;
  }

  // ---- which trials can place anything ------------------------------------------------------
  // A task's slot search on a sensor reads only the intervals overlapping [window start (after
  // its earliest start) - the largest gap, window end] of the windows that can hold its look,
  // and its own gap, charged against the list's latest-ending interval. A change to a list that
  // touches neither leaves the task's outcome on that sensor as it was, so a trial whose every
  // step reads the same lists as a trial that already failed fails too.

  // Per task, run-long: for each sensor the end of its last window that can hold its look (none
  // when the sensor cannot take it at all).
  std::unordered_map<std::size_t, std::vector<std::optional<ModifiedJulianDate>>> last_usable_end;
  std::vector<const std::vector<std::optional<ModifiedJulianDate>>*> usable_end_entries;

  const std::vector<std::optional<ModifiedJulianDate>>& usable_ends(std::size_t task) {
    if (usable_end_entries.size() != ws.tasks.size()) usable_end_entries.assign(ws.tasks.size(), nullptr);
    if (usable_end_entries[task] != nullptr) return *usable_end_entries[task];
    auto found = last_usable_end.find(task);
    if (found != last_usable_end.end()) return *(usable_end_entries[task] = &found->second);
    const auto& cands = candidates(task);
    std::vector<std::optional<ModifiedJulianDate>> ends(ws.sensors.size());
    for (std::size_t k = 0; k < ws.sensors.size(); ++k) {
      const TaskSensorCandidate& c = cands[k];
      if (!c.eligible || !c.look_duration) continue;
      for (const SensorAccess& window : c.windows) {
        if (window_holds_look(c, window)) ends[k] = window.end_epoch;
      }
    }
    return *(usable_end_entries[task] = &last_usable_end.emplace(task, std::move(ends)).first->second);
  }

  bool usable_on(std::size_t task, std::size_t k) { return usable_ends(task)[k].has_value(); }

  // Whether every interval of sensor k may matter to the task (unbounded or non-finite gaps).
  bool reads_everything(std::size_t task, std::size_t k) {
    if (largest_gap[k] == LARGEST_GAP || !finite_directions[k]) return true;
    const auto& d = candidates(task)[k].look_direction;
    return d && !d->allFinite();
  }

  // Calls f(reach start, window end) for every window of the task on sensor k that can hold its
  // look; the reach start is absent when it is unbounded.
  template <class F>
  void for_each_reach(std::size_t task, std::size_t k, F f) {
    const TaskSensorCandidate& c = candidates(task)[k];
    const bool everything = reads_everything(task, k);
    for (const SensorAccess& window : c.windows) {
      if (!window_holds_look(c, window)) continue;
      const ModifiedJulianDate s = *clipped_window_start(c, window);
      // Far from the representable range only, where the day count saturates.
      const bool unbounded = everything || s.days() < ModifiedJulianDate::min(s.time_system()).days() + 2;
      f(unbounded ? std::nullopt : std::optional(s.sub_span(largest_gap[k])), window.end_epoch);
    }
  }

  bool touches(std::size_t task, std::size_t k, const ModifiedJulianDate& lo, const ModifiedJulianDate& hi) {
    bool hit = false;
    for_each_reach(task, k, [&](const std::optional<ModifiedJulianDate>& a, const ModifiedJulianDate& w) {
      hit = hit || (lo < w && (!a || hi > *a));
    });
    return hit;
  }

  // Whether taking look b off its sensor can change the task's outcome there.
  bool sees(std::size_t task, std::size_t b) {
    const std::size_t k = ws.placements[b].sensor;
    if (!usable_on(task, k)) return false;
    return removal[b].changes_latest || touches(task, k, removal[b].lo, removal[b].hi);
  }

  // Every look whose removal the task sees (unordered, may repeat).
  void seen_looks(std::size_t task, std::vector<std::size_t>& out) {
    for (std::size_t k = 0; k < ws.sensors.size(); ++k) {
      if (!usable_on(task, k)) continue;
      const std::vector<std::size_t>& looks = slot_lists[k];
      spend(looks.size());
      if (reads_everything(task, k)) {
        out.insert(out.end(), looks.begin(), looks.end());
        continue;
      }
      for (std::size_t p : looks)
        if (removal[p].changes_latest) out.push_back(p);
      for_each_reach(task, k, [&](const std::optional<ModifiedJulianDate>& a, const ModifiedJulianDate& w) {
        // Removal spans start no earlier than their look's start minus the largest gap, and the
        // running greatest end finds the first rank whose span can reach the window.
        std::size_t r =
            static_cast<std::size_t>(std::partition_point(running_hi[k].begin(), running_hi[k].end(),
                                                          [&](const ModifiedJulianDate& h) { return a && !(h > *a); }) -
                                     running_hi[k].begin());
        const ModifiedJulianDate bound = w.add_span(largest_gap[k]);
        for (; r < looks.size() && ws.placements[looks[r]].start < bound; ++r) {
          const Removal& change = removal[looks[r]];
          if (change.lo < w && (!a || change.hi > *a)) out.push_back(looks[r]);
        }
      });
    }
  }

  // Per base placement: the sensors on which its task's last usable window reaches the second
  // greatest look end (a lower bound of the latest end with at most one look taken off), so
  // that a re-placed look there could become the latest-ending one (bit k for sensor k; all bits
  // with more than 64 sensors).
  std::vector<std::uint64_t> tail_mask;

  std::uint64_t usable_mask(std::size_t task) {
    if (ws.sensors.size() > 64) return ~std::uint64_t{0};
    std::uint64_t mask = 0;
    const auto& ends = usable_ends(task);
    for (std::size_t k = 0; k < ws.sensors.size(); ++k)
      if (ends[k]) mask |= std::uint64_t{1} << k;
    return mask;
  }

  // The tail bits of placement p: all sensors, or only the dirty ones updated in `previous`.
  std::uint64_t tail_bits(std::size_t p, const std::uint64_t* previous) {
    if (ws.sensors.size() > 64) return ~std::uint64_t{0};
    const auto& ends = usable_ends(ws.placements[p].task);
    const auto bit = [&](std::size_t k) {
      return ends[k] && (!second_end[k] || !(*ends[k] < *second_end[k])) ? std::uint64_t{1} << k : 0;
    };
    if (previous == nullptr) {
      std::uint64_t mask = 0;
      for (std::size_t k = 0; k < ws.sensors.size(); ++k) mask |= bit(k);
      return mask;
    }
    std::uint64_t mask = *previous;
    for (std::size_t k : dirty) mask = (mask & ~(std::uint64_t{1} << k)) | bit(k);
    return mask;
  }

  // Whether the trial of the pair (i, j) can place all three looks, from the single moves' results
  // (t's slot without each look, when it has one) and what each removal changes.
  // Per look t fits without: the sensors on which its task fits with the smallest gap on the
  // lists it saw after t took that slot (bit k for sensor k; all bits with more than 64 sensors).
  std::vector<std::uint64_t> fits_any_gap;

  bool pair_can_fit(std::size_t t, std::size_t i, std::size_t j, const std::vector<std::uint8_t>& seen_by_t,
                    const std::vector<std::optional<Placement>>& without) {
    const std::size_t si = ws.placements[i].sensor;
    const std::size_t sj = ws.placements[j].sensor;
    const bool fi = without[i].has_value();
    const bool fj = without[j].has_value();
    bool owner_i = fi;
    if (si == sj) {
      const bool i_first = rank_in_sensor[i] < rank_in_sensor[j];
      const std::size_t lo = i_first ? i : j;
      const std::size_t hi = i_first ? j : i;
      if (removal[lo].rejoins_at > rank_in_sensor[hi]) {
        // The rebuild has not met the base again when it reaches the second look.
        const Removal joint = simulate_removal(si, rank_in_sensor[i], rank_in_sensor[j]);
        return usable_on(t, si) && (joint.changes_latest || touches(t, si, joint.lo, joint.hi));
      }
      if (removal[i].changes_latest || removal[j].changes_latest) return seen_by_t[i] || seen_by_t[j];
      if (!seen_by_t[i] && !seen_by_t[j]) return false;
      if (seen_by_t[i] && seen_by_t[j]) {
        if (fi || fj || reads_everything(t, si)) return true;
        // t fits without both but without neither alone: its look and gap overlap both spans.
        const TimeSpan gap = largest_gap[si];
        const TimeSpan look = *candidates(t)[si].look_duration;
        return removal[i].lo < removal[j].hi.add_span(gap).add_span(look) &&
               removal[j].lo < removal[i].hi.add_span(gap).add_span(look);
      }
      // t sees one removal only: it lands where it did without that look alone.
      owner_i = seen_by_t[i];
      if (!(owner_i ? fi : fj)) return false;
    } else {
      if (!fi && !fj) return false;
      if (fi && fj)
        owner_i = without[i]->start < without[j]->start ||
                  (without[i]->start == without[j]->start && without[i]->sensor < without[j]->sensor);
    }
    const std::size_t task_i = ws.placements[i].task;
    const std::size_t task_j = ws.placements[j].task;
    // t where it was without i: i's task failed on every list it then saw, and now sees j's
    // change. t where it was without j: j's task sees i's change, or the look i's task takes,
    // which changes j's gap only as a new latest-ending look.
    if (owner_i) return sees(task_i, j);
    return sees(task_j, i) || may_become_latest_for(i, j, fits_any_gap[j]);
  }

  // Whether i's task, re-placed after t took its slot without j, can end last on a sensor where
  // j's task then fits with the gap charged against it. The re-placed look starts no later than
  // i's task's slot on any base list the trial leaves alone, and j's task, which saw no other
  // change, fits there only with that gap (the new look itself can only be in the way).
  bool may_become_latest_for(std::size_t i, std::size_t j, std::uint64_t j_fits_some_gap) {
    const std::size_t task_i = ws.placements[i].task;
    const std::size_t task_j = ws.placements[j].task;
    const std::size_t si = ws.placements[i].sensor;
    const std::size_t sj = ws.placements[j].sensor;
    const std::uint64_t sensors = tail_mask[i] & usable_mask(task_j) & j_fits_some_gap;
    if (sensors == 0) return false;
    const auto& ends_i = usable_ends(task_i);
    const auto latest_of = [&](std::size_t k) -> const std::optional<ModifiedJulianDate>& {
      return k == si || k == sj ? second_end[k] : latest_end[k];
    };
    // The checks that need no slot search of i's task first; the bound on its start last.
    bool any = false;
    std::vector<std::size_t>& kept = open_sensors;
    kept.clear();
    for (std::size_t k = 0; k < ws.sensors.size(); ++k) {
      if (ws.sensors.size() <= 64 && (sensors & (std::uint64_t{1} << k)) == 0) continue;
      if (!ends_i[k] || !usable_on(task_j, k)) continue;
      const std::optional<ModifiedJulianDate>& latest = latest_of(k);
      if (latest && *ends_i[k] < *latest) continue;
      if (k != sj) {
        const double angle = angle_between(candidates(task_i)[k].look_direction, candidates(task_j)[k].look_direction);
        if (!std::isnan(angle) && !(angle < base_fit_angle_limit(j, k))) continue;
      }
      kept.push_back(k);
      any = true;
    }
    if (!any) return false;
    const auto& slots_i = base_slots_of(task_i);
    std::optional<ModifiedJulianDate> bound;
    for (std::size_t k = 0; k < ws.sensors.size(); ++k)
      if (k != si && k != sj && slots_i[k] && (!bound || slots_i[k]->start < *bound)) bound = slots_i[k]->start;
    for (std::size_t k : kept) {
      const std::optional<ModifiedJulianDate>& latest = latest_of(k);
      if (!latest || !bound || !(bound->add_span(*candidates(task_i)[k].look_duration) < *latest)) return true;
    }
    return false;
  }
  std::vector<std::size_t> open_sensors;

  // Whether the slew angle between two directions may be below the limit, from their dot product
  // without an arc cosine (the margin covers the rounding of either side).
  static bool may_slew_below(const std::optional<Eigen::Vector3d>& a, const std::optional<Eigen::Vector3d>& b,
                             double limit) {
    if (!(limit > 0.0)) return false;
    if (!a || !b) return true;  // an angle of zero
    if (limit >= std::numbers::pi) return true;
    const double dot = a->dot(*b);
    if (std::isnan(dot)) return true;
    return dot > std::cos(limit) - 1e-9;
  }

  // Per look, per sensor, for the current candidate: a slew angle from which the look's task no
  // longer fits on the sensor's base list (the gap grows with the angle, and a slot holding a
  // look with some gap holds it with any smaller one), found by bisection when first asked.
  std::unordered_map<std::size_t, std::vector<double>> angle_limits;

  double base_fit_angle_limit(std::size_t p, std::size_t k) {
    auto& limits = angle_limits[p];
    if (limits.empty()) limits.assign(ws.sensors.size(), std::numeric_limits<double>::quiet_NaN());
    if (!std::isnan(limits[k])) return limits[k];
    const std::size_t task = ws.placements[p].task;
    double fails = std::numbers::pi;
    if (base_slot(task, k, std::numbers::pi)) {
      fails = std::numeric_limits<double>::infinity();
    } else if (!base_slot(task, k, 0.0)) {
      fails = 0.0;
    } else {
      double fits = 0.0;
      for (int step = 0; step < 32; ++step) {
        const double mid = 0.5 * (fits + fails);
        if (base_slot(task, k, mid))
          fits = mid;
        else
          fails = mid;
      }
    }
    return limits[k] = fails;
  }

  bool try_moves_that_can_fit(std::size_t t, TrialTimelines& trial) {
    angle_limits.clear();
    const std::size_t count = ws.placements.size();
    spend(count);
    std::vector<std::size_t> seen;
    seen_looks(t, seen);
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    std::vector<std::uint8_t> seen_by_t(count, 0);
    for (std::size_t p : seen) seen_by_t[p] = 1;
    // Single moves: only a removal t sees can let it fit.
    std::vector<std::optional<Placement>> without(count);
    std::vector<std::size_t> fitting;
    fits_any_gap.assign(count, 0);
    for (std::size_t i : seen) {
      if (parallel::stop_requested() || spent()) return false;
      rebuild(trial, slot_lists, ws.placements[i].sensor, i, NONE);
      const auto slot_t = earliest_placement(t, trial);
      if (slot_t) {
        without[i] = *slot_t;
        fitting.push_back(i);
        insert_look(trial, t, slot_t->sensor, slot_t->start, slot_t->end);
        const std::size_t task_i = ws.placements[i].task;
        if (const auto moved = earliest_placement(task_i, trial)) {
          move_look(i, *moved);
          trial.discard();
          accept(t, *slot_t);
          return true;
        }
        std::uint64_t mask = ws.sensors.size() > 64 ? ~std::uint64_t{0} : 0;
        for (std::size_t k = 0; k < ws.sensors.size() && ws.sensors.size() <= 64; ++k)
          if (usable_on(task_i, k) && sensor_slot(task_i, k, trial, 0.0)) mask |= std::uint64_t{1} << k;
        fits_any_gap[i] = mask;
      }
      trial.discard();
    }
    // Pairs that pair_can_fit may pass: both seen by t on one sensor, neighbours whose rebuilds
    // meet, and for each look t fits without, the looks its task sees and the looks whose task
    // may end last on a sensor it can use.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    const auto add = [&](std::size_t a, std::size_t b) {
      if (a != b) pairs.emplace_back(std::min(a, b), std::max(a, b));
    };
    std::vector<std::vector<std::size_t>> seen_on(ws.sensors.size());
    for (std::size_t p : seen) seen_on[ws.placements[p].sensor].push_back(p);
    for (const auto& group : seen_on) {
      if (spend(group.size() * group.size())) return false;
      for (std::size_t x = 0; x < group.size(); ++x)
        for (std::size_t y = x + 1; y < group.size(); ++y) add(group[x], group[y]);
    }
    for (std::size_t k = 0; k < ws.sensors.size(); ++k) {
      if (!usable_on(t, k)) continue;
      const std::vector<std::size_t>& looks = slot_lists[k];
      for (std::size_t r = 0; r < looks.size(); ++r) {
        const std::size_t to = std::min(removal[looks[r]].rejoins_at + 1, looks.size());
        if (spend(1 + (to > r ? to - r : 0))) return false;
        for (std::size_t h = r + 1; h < to; ++h) add(looks[r], looks[h]);
      }
    }
    std::vector<std::size_t> partners;
    for (std::size_t a : fitting) {
      partners.clear();
      seen_looks(ws.placements[a].task, partners);
      for (std::size_t b : partners) add(a, b);
      const std::uint64_t mask = usable_mask(ws.placements[a].task) & fits_any_gap[a];
      if (spend(a)) return false;
      for (std::size_t b = 0; b < a; ++b)
        if ((tail_mask[b] & mask) != 0) add(b, a);
    }
    spend(pairs.size());
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    for (const auto& [i, j] : pairs) {
      if (parallel::stop_requested() || spent()) return false;
      if (!pair_can_fit(t, i, j, seen_by_t, without)) continue;
      if (try_pair_move(trial, t, i, j)) {
        return true;
      }
    }
    return false;
  }

  bool try_candidate(std::size_t t) {
    ensure_base();
    TrialTimelines trial(base, base_latest, base_ends);
    if (auto direct = earliest_placement(t, trial)) {
      accept(t, *direct);
      return true;
    }
    const std::size_t count = ws.placements.size();
    if (count == 0 || spent()) return false;
    const bool prune = detail::local_search_pruning.load(std::memory_order_relaxed);
    if (prune && !shared_slots) return try_moves_that_can_fit(t, trial);
    spend(count);
    const std::vector<std::uint8_t> usable = usable_sensors(t);
    if (prune && std::find(usable.begin(), usable.end(), 1) == usable.end()) return false;
    // Whether the candidate fits once one look is taken off its sensor (the sensors other than
    // the rebuilt ones are the base, where it found no slot).
    std::vector<std::uint8_t> fits_without(count, 0);
    // Whether taking a look off its sensor leaves a stretch the candidate's windows can hold
    // (every other look stays where it is, and a look's reservation covers at least the look),
    // and for each sensor whether such a stretch exists already.
    std::vector<std::uint8_t> frees(count, 1);
    std::vector<std::uint8_t> room(ws.sensors.size(), 1);
    if (prune) mark_freed_time(t, usable, frees, room);

    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t si = ws.placements[i].sensor;
      if (prune && (!usable[si] || !frees[i])) continue;
      if (parallel::stop_requested() || spent()) return false;
      rebuild(trial, slot_lists, si, i, NONE);
      const auto slot_t = earliest_placement(t, trial);
      if (slot_t) {
        fits_without[i] = 1;
        insert_look(trial, t, slot_t->sensor, slot_t->start, slot_t->end);
        if (const auto moved = earliest_placement(ws.placements[i].task, trial)) {
          move_look(i, *moved);
          trial.discard();
          accept(t, *slot_t);
          return true;
        }
      }
      trial.discard();
    }

    // Pairs in (i, j) order. With skipping, a pair on two sensors is tried only when the
    // candidate fits without one of its looks alone, and a pair on one sensor only when that
    // sensor is usable: every other pair leaves the candidate where the single moves found no
    // slot.
    std::vector<std::size_t> fitting;
    std::vector<std::vector<std::size_t>> by_sensor(ws.sensors.size());
    for (std::size_t k = 0; k < count; ++k) {
      if (fits_without[k]) fitting.push_back(k);
      by_sensor[ws.placements[k].sensor].push_back(k);
    }
    std::vector<std::size_t> partners;
    const auto try_pair = [&](std::size_t i, std::size_t j) { return try_pair_move(trial, t, i, j); };
    for (std::size_t i = 0; i < count; ++i) {
      if (parallel::stop_requested() || spent()) return false;
      const std::size_t si = ws.placements[i].sensor;
      if (!prune) {
        for (std::size_t j = i + 1; j < count; ++j) {
          if (spent()) return false;
          if (try_pair(i, j)) return true;
        }
        continue;
      }
      if (fits_without[i]) {
        // The single move of i placed the candidate and failed only to re-place i's task. Taking
        // j off another sensor changes that outcome only when the candidate or i's task can use
        // that sensor at all: the other sensors' partners are skipped without a scan.
        const std::vector<std::uint8_t> usable_i = usable_sensors(ws.placements[i].task);
        partners.clear();
        for (std::size_t k = 0; k < ws.sensors.size(); ++k) {
          if (k != si && !usable[k] && !usable_i[k]) continue;
          const auto from = std::upper_bound(by_sensor[k].begin(), by_sensor[k].end(), i);
          partners.insert(partners.end(), from, by_sensor[k].end());
        }
        std::sort(partners.begin(), partners.end());
        spend(partners.size());
        for (std::size_t j : partners) {
          if (spent()) return false;
          if (ws.placements[j].sensor == si && !(usable[si] && pair_frees(t, i, j, frees, room))) continue;
          if (try_pair(i, j)) return true;
        }
        continue;
      }
      partners.clear();
      const auto after = [&](const std::vector<std::size_t>& list) {
        return std::upper_bound(list.begin(), list.end(), i);
      };
      if (usable[si]) partners.insert(partners.end(), after(by_sensor[si]), by_sensor[si].cend());
      partners.insert(partners.end(), after(fitting), fitting.cend());
      std::sort(partners.begin(), partners.end());
      partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
      spend(partners.size());
      for (std::size_t j : partners) {
        if (spent()) return false;
        if (ws.placements[j].sensor == si && !fits_without[j] && !pair_frees(t, i, j, frees, room)) continue;
        if (try_pair(i, j)) return true;
      }
    }
    return false;
  }
};

}  // namespace

std::uint64_t local_search_work_limit(std::size_t tasks, std::size_t sensors) {
  if (const std::uint64_t set = detail::local_search_work_limit_override.load(std::memory_order_relaxed); set != 0)
    return set;
  const std::uint64_t cells = static_cast<std::uint64_t>(tasks) * std::max<std::uint64_t>(sensors, 1);
  const std::uint64_t scaled = cells > (UINT64_MAX - LOCAL_SEARCH_WORK_FLOOR) / LOCAL_SEARCH_WORK_PER_CELL
                                   ? UINT64_MAX - LOCAL_SEARCH_WORK_FLOOR
                                   : cells * LOCAL_SEARCH_WORK_PER_CELL;
  return LOCAL_SEARCH_WORK_FLOOR + scaled;
}

bool local_search_pass(WorkingSchedule& schedule, const SolveInput& input, CandidateCache& cache,
                       LocalSearchBudget& budget) {
  std::vector<std::size_t> snapshot;
  for (std::size_t t : schedule.unplaced) {
    if (schedule.tasks[t].priority > schedule.hard_band_cutoff && (schedule.has_access[t] & 1) != 0)
      snapshot.push_back(t);
  }
  if (snapshot.empty()) return false;
  Pass pass{schedule, input, cache, budget};
  bool inserted = false;
  for (std::size_t k = 0; k < snapshot.size(); ++k) {
    if (parallel::stop_requested()) break;
    if (pass.spent()) {
      budget.untried += snapshot.size() - k;
      break;
    }
    if (pass.try_candidate(snapshot[k])) inserted = true;
  }
  return inserted;
}

}  // namespace nv
