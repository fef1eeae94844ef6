#include "scheduling/local_search.hpp"

#include <algorithm>
#include <numeric>

#include "parallel/cancel.hpp"
#include "scheduling/detail/local_search_pruning.hpp"

namespace nv {

namespace detail {
std::atomic<bool> local_search_pruning{true};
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

// A copy-on-write overlay over the base timelines of one candidate.
class TrialTimelines {
 public:
  explicit TrialTimelines(const SensorTimelines& base)
      : base_(base), trial_(base.lists.size()), changed_(base.lists.size(), 0) {}

  const BusyList& of(std::size_t slot) const { return changed_[slot] ? trial_[slot] : base_.of(slot); }
  // The slot's trial list, a copy of its base list on first change.
  BusyList& change(std::size_t slot, bool copy_base) {
    if (!changed_[slot]) {
      changed_[slot] = 1;
      order_.push_back(slot);
      if (copy_base)
        trial_[slot] = base_.of(slot);
      else
        trial_[slot].clear();
    }
    return trial_[slot];
  }
  void discard() {
    for (std::size_t slot : order_) {
      trial_[slot].clear();
      changed_[slot] = 0;
    }
    order_.clear();
  }

 private:
  const SensorTimelines& base_;
  std::vector<BusyList> trial_;
  std::vector<std::uint8_t> changed_;
  std::vector<std::size_t> order_;
};

struct Pass {
  WorkingSchedule& ws;
  const SolveInput& input;
  CandidateCache& cache;

  const std::vector<TaskSensorCandidate>& candidates(std::size_t task) {
    auto found = cache.find(task);
    if (found == cache.end())
      found = cache.emplace(task, task_candidates(input, ws.sensors, *ws.tasks[task].task)).first;
    return found->second;
  }

  std::optional<Placement> earliest_placement(std::size_t task, const TrialTimelines& trial) {
    const auto& cands = candidates(task);
    std::optional<Placement> best;
    for (std::size_t j = 0; j < ws.sensors.size(); ++j) {
      const TaskSensorCandidate& c = cands[j];
      if (!c.eligible || !c.look_duration) continue;
      const BusyList& busy = trial.of(ws.sensors[j].slot);
      const BusyInterval* latest = latest_ending_interval(busy);
      const double angle = latest != nullptr ? angle_between(latest->look_direction, c.look_direction) : 0.0;
      auto slot = find_slot(c, busy, ws.sensors[j].sensor->steering_constraints, angle, ConflictProbe::Scanning);
      if (slot && (!best || slot->start < best->start)) best = Placement{task, j, slot->start, slot->end};
    }
    return best;
  }

  void insert_look(TrialTimelines& trial, std::size_t task, std::size_t sensor, const ModifiedJulianDate& start,
                   const ModifiedJulianDate& end) {
    const NetworkSensor& entry = ws.sensors[sensor];
    BusyList& list = trial.change(entry.slot, true);
    commit_look(list, *entry.sensor, candidates(task)[sensor].look_direction, start, end);
  }

  void rebuild(TrialTimelines& trial, const std::vector<std::vector<std::size_t>>& slot_lists, std::size_t sensor,
               std::size_t skip_a, std::size_t skip_b) {
    BusyList& list = trial.change(ws.sensors[sensor].slot, false);
    list.clear();
    for (std::size_t p : slot_lists[sensor]) {
      if (p == skip_a || p == skip_b) continue;
      const Placement& placement = ws.placements[p];
      commit_look(list, *ws.sensors[sensor].sensor, candidates(placement.task)[sensor].look_direction, placement.start,
                  placement.end);
    }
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
        ModifiedJulianDate s = window.start_epoch;
        if (c.earliest_start) {
          if (!(window.end_epoch > *c.earliest_start)) continue;
          s = std::max(s, *c.earliest_start);
        }
        if (!(s.add_span(*c.look_duration) > window.end_epoch)) {
          usable[j] = 1;
          break;
        }
      }
    }
    return usable;
  }

  void accept(std::size_t t, const Placement& slot) {
    ws.placements.push_back(slot);
    const auto at = std::find(ws.unplaced.begin(), ws.unplaced.end(), t);
    if (at != ws.unplaced.end()) ws.unplaced.erase(at);
  }

  // The base timelines and the per-sensor slot lists, rebuilt only after an accepted move: a
  // candidate that fails changes nothing the next one sees.
  SensorTimelines base{0};
  std::vector<std::vector<std::size_t>> slot_lists;
  bool base_valid = false;

  void build_base() {
    std::vector<std::size_t> by_start(ws.placements.size());
    std::iota(by_start.begin(), by_start.end(), std::size_t{0});
    std::stable_sort(by_start.begin(), by_start.end(),
                     [&](std::size_t a, std::size_t b) { return ws.placements[a].start < ws.placements[b].start; });
    base = SensorTimelines(ws.sensors.size());
    slot_lists.assign(ws.sensors.size(), {});
    for (std::size_t p : by_start) {
      const Placement& placement = ws.placements[p];
      const NetworkSensor& entry = ws.sensors[placement.sensor];
      commit_look(base.of(entry.slot), *entry.sensor, candidates(placement.task)[placement.sensor].look_direction,
                  placement.start, placement.end);
      slot_lists[placement.sensor].push_back(p);
    }
    base_valid = true;
  }

  // The candidate's usable windows on a sensor, each clipped to its earliest start.
  std::vector<std::pair<ModifiedJulianDate, ModifiedJulianDate>> usable_windows(std::size_t t, std::size_t sensor) {
    const TaskSensorCandidate& c = candidates(t)[sensor];
    std::vector<std::pair<ModifiedJulianDate, ModifiedJulianDate>> out;
    for (const SensorAccess& window : c.windows) {
      ModifiedJulianDate a = window.start_epoch;
      if (c.earliest_start) {
        if (!(window.end_epoch > *c.earliest_start)) continue;
        a = std::max(a, *c.earliest_start);
      }
      out.emplace_back(a, window.end_epoch);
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

  bool try_candidate(std::size_t t) {
    if (!base_valid) build_base();
    TrialTimelines trial(base);
    if (auto direct = earliest_placement(t, trial)) {
      accept(t, *direct);
      base_valid = false;
      return true;
    }
    const std::size_t count = ws.placements.size();
    if (count == 0) return false;
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    const bool prune = detail::local_search_pruning.load(std::memory_order_relaxed);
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
      if (parallel::stop_requested()) return false;
      rebuild(trial, slot_lists, si, i, NONE);
      const auto slot_t = earliest_placement(t, trial);
      if (slot_t) {
        fits_without[i] = 1;
        insert_look(trial, t, slot_t->sensor, slot_t->start, slot_t->end);
        if (const auto moved = earliest_placement(ws.placements[i].task, trial)) {
          ws.placements[i] = *moved;
          trial.discard();
          accept(t, *slot_t);
          base_valid = false;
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
    const auto try_pair = [&](std::size_t i, std::size_t j) {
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
            ws.placements[i] = *moved_i;
            ws.placements[j] = *moved_j;
            accept(t, *slot_t);
            accepted = true;
          }
        }
      }
      trial.discard();
      return accepted;
    };
    for (std::size_t i = 0; i < count; ++i) {
      if (parallel::stop_requested()) return false;
      const std::size_t si = ws.placements[i].sensor;
      if (!prune) {
        for (std::size_t j = i + 1; j < count; ++j)
          if (try_pair(i, j)) return base_valid = false, true;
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
        for (std::size_t j : partners) {
          if (ws.placements[j].sensor == si && !(usable[si] && pair_frees(t, i, j, frees, room))) continue;
          if (try_pair(i, j)) return base_valid = false, true;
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
      for (std::size_t j : partners) {
        if (ws.placements[j].sensor == si && !fits_without[j] && !pair_frees(t, i, j, frees, room)) continue;
        if (try_pair(i, j)) return base_valid = false, true;
      }
    }
    return false;
  }
};

}  // namespace

bool local_search_pass(WorkingSchedule& schedule, const SolveInput& input, CandidateCache& cache) {
  std::vector<std::size_t> snapshot;
  for (std::size_t t : schedule.unplaced) {
    if (schedule.tasks[t].priority > schedule.hard_band_cutoff && (schedule.has_access[t] & 1) != 0)
      snapshot.push_back(t);
  }
  if (snapshot.empty()) return false;
  Pass pass{schedule, input, cache};
  bool inserted = false;
  for (std::size_t t : snapshot) {
    if (parallel::stop_requested()) break;
    if (pass.try_candidate(t)) inserted = true;
  }
  return inserted;
}

}  // namespace nv
