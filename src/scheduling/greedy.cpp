#include "scheduling/greedy.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "parallel/cancel.hpp"

namespace nv {
namespace {

struct UrgencyKey {
  std::optional<ModifiedJulianDate> latest_start;
  std::uint32_t priority = 0;
  std::uint64_t request_index = 0;
  std::uint64_t index_in_request = 0;

  friend bool operator<(const UrgencyKey& a, const UrgencyKey& b) {
    // An absent latest start sorts before every present one.
    if (a.latest_start.has_value() != b.latest_start.has_value()) return !a.latest_start.has_value();
    if (a.latest_start && *a.latest_start != *b.latest_start) return *a.latest_start < *b.latest_start;
    return std::tie(a.priority, a.request_index, a.index_in_request) <
           std::tie(b.priority, b.request_index, b.index_in_request);
  }
};

struct HardPlacement {
  std::size_t task = 0;  // expanded-task position
  std::size_t sensor = 0;
  ModifiedJulianDate start;
  ModifiedJulianDate end;
  std::optional<Eigen::Vector3d> direction;
  TimeSpan gap;
};

double pair_range(const SolveInput& input, const Sensor& sensor, const Satellite& target) {
  return input.slant_range(sensor.id, target.id).value_or(0.0);
}

std::optional<ModifiedJulianDate> latest_start(const SolveInput& input, std::span<const NetworkSensor> sensors,
                                               const SensorTask& task) {
  std::optional<ModifiedJulianDate> latest;
  for (const NetworkSensor& entry : sensors) {
    const Sensor& sensor = *entry.sensor;
    if (!sensor_allowed(task, sensor.id)) continue;
    const auto d = look_duration(task.task_type, *task.target, sensor, pair_range(input, sensor, *task.target));
    if (!d) continue;
    const AccessFillEntry* access = input.access_entry(sensor.id, task.target->id);
    if (access == nullptr) continue;
    for (const SensorAccess& window : access->windows) {
      if (window.start_epoch.add_span(*d) > window.end_epoch) continue;
      const ModifiedJulianDate candidate = window.end_epoch.sub_span(*d);
      if (!latest || candidate > *latest) latest = candidate;
    }
  }
  return latest;
}

class HardBandSearch {
 public:
  HardBandSearch(const SolveInput& input, std::span<const NetworkSensor> sensors, std::span<const ExpandedTask> tasks,
                 std::vector<std::size_t> feasible, std::vector<UrgencyKey> keys)
      : input_(input),
        sensors_(sensors),
        tasks_(tasks),
        feasible_(std::move(feasible)),
        keys_(std::move(keys)),
        timelines_(sensors.size()) {}

  std::vector<HardPlacement> run() {
    if (sensors_.size() >= FEASIBILITY_TABLE_SENSORS) {
      table_.assign(feasible_.size() * sensors_.size(), 0);
      for (std::size_t j = 0; j < sensors_.size(); ++j) fill_column(j);
    }
    std::vector<std::size_t> positions(feasible_.size());
    std::iota(positions.begin(), positions.end(), std::size_t{0});
    if (search(positions, positions.size())) return std::move(stack_);
    // The budget ran out or no complete assignment exists: the most urgent first, greedily.
    timelines_ = SensorTimelines(sensors_.size());
    stack_.clear();
    std::vector<std::size_t> by_urgency(feasible_.size());
    std::iota(by_urgency.begin(), by_urgency.end(), std::size_t{0});
    std::stable_sort(by_urgency.begin(), by_urgency.end(),
                     [&](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; });
    std::vector<bool> placed(feasible_.size(), false);
    for (std::size_t row : by_urgency) {
      const auto options = hard_band_options(input_, sensors_, task_of(row), timelines_);
      if (options.empty()) continue;
      place(row, options.front());
      placed[row] = true;
    }
    for (;;) {
      std::size_t row = 0;
      while (row < placed.size() && placed[row]) ++row;
      if (row == placed.size()) break;
      const auto options = hard_band_options(input_, sensors_, task_of(row), timelines_);
      if (options.empty()) break;
      place(row, options.front());
      placed[row] = true;
    }
    return std::move(stack_);
  }

 private:
  const SensorTask& task_of(std::size_t row) const { return tasks_[feasible_[row]].task; }

  void fill_column(std::size_t j) {
    for (std::size_t row = 0; row < feasible_.size(); ++row)
      table_[row * sensors_.size() + j] = is_placeable(input_, sensors_, task_of(row), j, timelines_) ? 1 : 0;
  }

  bool fits_somewhere(std::size_t row) const {
    if (!table_.empty()) {
      const auto begin = table_.begin() + static_cast<std::ptrdiff_t>(row * sensors_.size());
      return std::find(begin, begin + static_cast<std::ptrdiff_t>(sensors_.size()), 1) !=
             begin + static_cast<std::ptrdiff_t>(sensors_.size());
    }
    for (std::size_t j = 0; j < sensors_.size(); ++j)
      if (is_placeable(input_, sensors_, task_of(row), j, timelines_)) return true;
    return false;
  }

  void place(std::size_t row, const HardBandOption& option) {
    const NetworkSensor& entry = sensors_[option.sensor_index];
    const auto direction = input_.look_direction(entry.sensor->id, task_of(row).target->id);
    BusyList& busy = timelines_.of(entry.slot);
    const TimeSpan gap = setup_gap(entry.sensor->steering_constraints, slew_angle_from_last(busy, direction));
    reserve_busy_interval(busy, option.start, option.end, gap, direction);
    stack_.push_back(HardPlacement{feasible_[row], option.sensor_index, option.start, option.end, direction, gap});
  }

  // One level of the depth-first search: the task branched on and the options left to it.
  struct Level {
    std::size_t a = 0;       // positions still to place at this level, the chosen one included
    std::size_t chosen = 0;  // where the chosen position stood before it was moved to a - 1
    std::size_t row = 0;
    std::vector<HardBandOption> options;
    std::size_t next = 0;
    bool placed = false;
  };

  enum class Entry { Placed, Failed, Branching };

  // Enters a node on the first `a` positions: all placed, a dead end, or a new level.
  Entry enter(std::vector<std::size_t>& positions, std::size_t a, std::vector<Level>& levels) {
    if (a == 0) return Entry::Placed;
    if (++nodes_ > HARD_BAND_NODE_LIMIT) return Entry::Failed;
    if (parallel::stop_requested()) return Entry::Failed;
    std::size_t chosen = a;
    for (std::size_t k = 0; k < a; ++k) {
      if (!fits_somewhere(positions[k])) return Entry::Failed;
      if (chosen == a || keys_[positions[k]] < keys_[positions[chosen]]) chosen = k;
    }
    const std::size_t row = positions[chosen];
    std::rotate(positions.begin() + static_cast<std::ptrdiff_t>(chosen),
                positions.begin() + static_cast<std::ptrdiff_t>(chosen) + 1,
                positions.begin() + static_cast<std::ptrdiff_t>(a));
    levels.push_back(Level{a, chosen, row, hard_band_options(input_, sensors_, task_of(row), timelines_), 0, false});
    return Entry::Branching;
  }

  static void restore(std::vector<std::size_t>& positions, const Level& level) {
    std::rotate(positions.begin() + static_cast<std::ptrdiff_t>(level.chosen),
                positions.begin() + static_cast<std::ptrdiff_t>(level.a) - 1,
                positions.begin() + static_cast<std::ptrdiff_t>(level.a));
  }

  void undo(const Level& level) {
    const HardPlacement undone = stack_.back();
    stack_.pop_back();
    const std::size_t j = undone.sensor;
    if (!table_.empty()) {
      const std::vector<std::uint8_t>& saved = undo_.back();
      for (std::size_t r = 0; r < feasible_.size(); ++r) table_[r * sensors_.size() + j] = saved[r];
      undo_.pop_back();
    }
    release_busy_interval(timelines_.of(sensors_[j].slot), undone.start.sub_span(undone.gap), undone.end);
    (void)level;
  }

  // The search with its levels on the heap: a hard band of many thousand tasks descends as
  // deep as it has tasks, which no thread's stack is sized for.
  bool search(std::vector<std::size_t>& positions, std::size_t a) {
    std::vector<Level> levels;
    Entry entry = enter(positions, a, levels);
    if (entry != Entry::Branching) return entry == Entry::Placed;
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.placed) {
        undo(level);
        level.placed = false;
      }
      if (level.next == level.options.size()) {
        restore(positions, level);
        levels.pop_back();
        continue;
      }
      const HardBandOption option = level.options[level.next++];
      place(level.row, option);
      level.placed = true;
      if (!table_.empty()) {
        const std::size_t j = option.sensor_index;
        std::vector<std::uint8_t> saved(feasible_.size());
        for (std::size_t r = 0; r < feasible_.size(); ++r) saved[r] = table_[r * sensors_.size() + j];
        undo_.push_back(std::move(saved));
        fill_column(j);
      }
      entry = enter(positions, level.a - 1, levels);
      if (entry == Entry::Placed) {
        for (auto it = levels.rbegin(); it != levels.rend(); ++it) restore(positions, *it);
        return true;
      }
    }
    return false;
  }

  const SolveInput& input_;
  std::span<const NetworkSensor> sensors_;
  std::span<const ExpandedTask> tasks_;
  std::vector<std::size_t> feasible_;  // expanded-task positions, table order
  std::vector<UrgencyKey> keys_;
  SensorTimelines timelines_;
  std::vector<HardPlacement> stack_;
  std::vector<std::uint8_t> table_;
  std::vector<std::vector<std::uint8_t>> undo_;
  std::uint64_t nodes_ = 0;
};

}  // namespace

ScheduledSensorTask make_look(const SensorTask& task, const NetworkSensor& entry, const ModifiedJulianDate& start,
                              const ModifiedJulianDate& end, SensorTaskProvenance provenance) {
  return ScheduledSensorTask{*entry.sensor, task, copy_platform(entry), start, end, provenance};
}

std::vector<HardBandOption> hard_band_options(const SolveInput& input, std::span<const NetworkSensor> sensors,
                                              const SensorTask& task, const SensorTimelines& timelines) {
  std::vector<HardBandOption> options;
  for (std::size_t j = 0; j < sensors.size(); ++j) {
    const Sensor& sensor = *sensors[j].sensor;
    if (!sensor_allowed(task, sensor.id)) continue;
    const AccessFillEntry* access = input.access_entry(sensor.id, task.target->id);
    const auto [direction, range] = pair_sight(access);
    const auto d = look_duration(task.task_type, *task.target, sensor, range);
    if (!d) continue;
    if (access == nullptr || access->windows.empty()) continue;
    const BusyList& busy = timelines.of(sensors[j].slot);
    const double angle = slew_angle_from_last(busy, direction);
    const TimeSpan gap = setup_gap(sensor.steering_constraints, angle);
    std::vector<ModifiedJulianDate> anchors;
    anchors.reserve(access->windows.size() + busy.size());
    for (const SensorAccess& window : access->windows) anchors.push_back(window.start_epoch);
    for (const BusyInterval& interval : busy) anchors.push_back(interval.end.add_span(gap));
    std::sort(anchors.begin(), anchors.end());
    anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
    std::vector<Slot> slots;
    TaskSensorCandidate candidate;
    candidate.look_direction = direction;
    candidate.look_duration = *d;
    candidate.windows = access->windows;
    for (const ModifiedJulianDate& anchor : anchors) {
      candidate.earliest_start = anchor;
      auto slot = find_slot(candidate, busy, sensor.steering_constraints, angle, ConflictProbe::Indexed);
      if (slot) slots.push_back(*slot);
    }
    std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.start < b.start; });
    for (std::size_t k = 0; k < slots.size(); ++k) {
      if (k > 0 && slots[k].start == slots[k - 1].start) continue;
      options.push_back(HardBandOption{slots[k].start, j, slots[k].end});
    }
  }
  std::stable_sort(options.begin(), options.end(), [](const HardBandOption& a, const HardBandOption& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.sensor_index < b.sensor_index;
  });
  return options;
}

GreedyResult greedy_schedule(const SolveInput& input, std::span<const ExpandedTask> tasks) {
  GreedyResult result;
  const std::vector<NetworkSensor> sensors = collect_network_sensors(*input.network);
  if (tasks.empty()) return result;
  const std::uint32_t cutoff = input.options.hard_band_cutoff;
  const std::vector<std::size_t> table = task_table_order(tasks, cutoff);

  std::vector<std::size_t> hard;
  for (std::size_t position : table)
    if (is_hard(tasks[position].task.priority, cutoff)) hard.push_back(position);

  // The committed looks as small records: the full look (sensor and host copies) is built once,
  // in its final place, after the sort.
  struct Look {
    std::size_t task;
    std::size_t sensor;
    ModifiedJulianDate start;
    ModifiedJulianDate end;
  };
  std::vector<Look> looks;

  // The soft band only adds looks: each sensor's slew angle to a target stays until its list
  // grows, and the memo's bounds are all the greedy reads of the busy lists.
  PlacementMemo memo(input, sensors);
  if (!hard.empty()) {
    const SensorTimelines empty(sensors.size());
    std::vector<std::size_t> feasible;
    for (std::size_t position : hard) {
      for (std::size_t j = 0; j < sensors.size(); ++j) {
        if (is_placeable(input, sensors, tasks[position].task, j, empty)) {
          feasible.push_back(position);
          break;
        }
      }
    }
    std::vector<UrgencyKey> keys;
    keys.reserve(feasible.size());
    for (std::size_t position : feasible) {
      const ExpandedTask& t = tasks[position];
      keys.push_back(
          UrgencyKey{latest_start(input, sensors, t.task), t.task.priority, t.request_index, t.index_in_request});
    }
    HardBandSearch search(input, sensors, tasks, std::move(feasible), std::move(keys));
    std::vector<bool> placed(tasks.size(), false);
    for (const HardPlacement& p : search.run()) {
      const NetworkSensor& entry = sensors[p.sensor];
      memo.reserved(entry.slot, p.start.sub_span(p.gap), p.end, p.direction);
      looks.push_back(Look{p.task, p.sensor, p.start, p.end});
      placed[p.task] = true;
    }
    for (std::size_t position : hard) {
      if (placed[position]) continue;
      auto found = best_placement(input, sensors, tasks[position].task, memo);
      std::string reason = found ? std::string(reason_text(ReasonCode::NoSlot)) : found.error().text();
      result.schedule.unscheduled_tasks.push_back(UnscheduledSensorTask{tasks[position].task, std::move(reason)});
      result.unscheduled_tasks.push_back(position);
    }
  }

  for (std::size_t position : table) {
    const SensorTask& task = tasks[position].task;
    if (is_hard(task.priority, cutoff)) continue;
    auto found = best_placement(input, sensors, task, memo);
    if (found) {
      const NetworkSensor& entry = sensors[found->sensor_index];
      const TimeSpan gap = setup_gap(entry.sensor->steering_constraints, found->slew_angle);
      memo.reserved(entry.slot, found->start.sub_span(gap), found->end, found->look_direction);
      looks.push_back(Look{position, found->sensor_index, found->start, found->end});
      continue;
    }
    Reason reason = std::move(found.error());
    if (task.occurrence_index.value_or(0) != 0 && reason.code != ReasonCode::NotInAllowlist)
      reason = Reason{ReasonCode::CadenceRevisit, {}};
    result.schedule.unscheduled_tasks.push_back(UnscheduledSensorTask{task, reason.text()});
    result.unscheduled_tasks.push_back(position);
  }

  std::stable_sort(looks.begin(), looks.end(), [](const Look& a, const Look& b) {
    if (a.sensor != b.sensor) return a.sensor < b.sensor;
    return a.start < b.start;
  });
  result.look_tasks.reserve(looks.size());
  result.schedule.scheduled_tasks.reserve(looks.size());
  for (const Look& look : looks) {
    result.look_tasks.push_back(look.task);
    result.schedule.scheduled_tasks.push_back(
        make_look(tasks[look.task].task, sensors[look.sensor], look.start, look.end));
  }
  return result;
}

}  // namespace nv
