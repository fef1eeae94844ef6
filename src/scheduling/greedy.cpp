#include "scheduling/greedy.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "parallel/cancel.hpp"
#include "scheduling/detail/hard_band_refresh.hpp"

namespace nv {

namespace detail {
std::atomic<bool> hard_band_narrow_refresh{true};
}  // namespace detail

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

// The exact search of the hard band. Its branching order is fixed: every node branches on the
// most urgent task still unplaced, so the tasks are taken in urgency order (ties in table order)
// and only the options of each are searched. Each node must know whether every unplaced task
// still fits on some sensor; the table of that answer per (task, sensor) is kept with each
// cell's earliest slot and setup gap, and after a placement only the cells the new reservation
// can change are searched again: a cell whose slot the reservation does not touch and whose gap
// (the slew from the sensor's last look) is unchanged keeps its answer, since a reservation only
// takes time away.
class HardBandSearch {
 public:
  HardBandSearch(const SolveInput& input, std::span<const NetworkSensor> sensors, std::span<const ExpandedTask> tasks,
                 std::vector<std::size_t> feasible, std::vector<UrgencyKey> keys)
      : input_(input),
        sensors_(sensors),
        tasks_(tasks),
        feasible_(std::move(feasible)),
        keys_(std::move(keys)),
        timelines_(sensors.size()),
        work_limit_(hard_band_work_limit(feasible_.size(), sensors.size())) {}

  std::vector<HardPlacement> run() {
    if (exact_search_fits()) {
      build_table();
      if (search()) return std::move(stack_);
    } else {
      cut_short_ = true;
    }
    // The budget ran out or no complete assignment exists: the most urgent first, greedily.
    timelines_ = SensorTimelines(sensors_.size());
    stack_.clear();
    std::vector<std::size_t> by_urgency(feasible_.size());
    std::iota(by_urgency.begin(), by_urgency.end(), std::size_t{0});
    std::stable_sort(by_urgency.begin(), by_urgency.end(),
                     [&](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; });
    std::vector<bool> placed(feasible_.size(), false);
    for (std::size_t k = 0; k < by_urgency.size(); ++k) {
      if (parallel::stop_requested_at(k)) return std::move(stack_);
      const std::size_t row = by_urgency[k];
      const auto options = hard_band_options(input_, sensors_, task_of(row), timelines_);
      if (options.empty()) continue;
      place(row, options.front());
      placed[row] = true;
    }
    // Placed rows stay placed, so the first unplaced row only moves forward.
    for (std::size_t row = 0, k = 0;; ++k) {
      if (parallel::stop_requested_at(k)) break;
      while (row < placed.size() && placed[row]) ++row;
      if (row == placed.size()) break;
      const auto options = hard_band_options(input_, sensors_, task_of(row), timelines_);
      if (options.empty()) break;
      place(row, options.front());
      placed[row] = true;
    }
    return std::move(stack_);
  }

  // Whether the exact search stopped at its node or work budget (the fallback then placed the
  // band), rather than ending because no complete assignment exists.
  bool cut_short() const { return cut_short_; }
  std::uint64_t work_limit() const { return work_limit_; }

 private:
  const SensorTask& task_of(std::size_t row) const { return tasks_[feasible_[row]].task; }

  // A search that needs a node per task cannot finish with more tasks than nodes, and its
  // table must fit the work budget before it starts.
  bool exact_search_fits() const {
    if (feasible_.size() > HARD_BAND_NODE_LIMIT) return false;
    return feasible_.size() * sensors_.size() <= HARD_BAND_TABLE_CELLS;
  }

  // What a (task, sensor) cell needs of its pair, found once: eligibility, the look and windows.
  struct Pair {
    const AccessFillEntry* access = nullptr;  // null: never placeable on this sensor
    TimeSpan duration;
  };
  struct Cell {
    bool placeable = false;
    TimeSpan gap;
    Slot slot;
  };

  Cell& cell(std::size_t row, std::size_t j) { return cells_[row * sensors_.size() + j]; }
  const Pair& pair(std::size_t row, std::size_t j) const { return pairs_[row * sensors_.size() + j]; }

  void build_table() {
    const std::size_t m = sensors_.size();
    pairs_.assign(feasible_.size() * m, Pair{});
    cells_.assign(feasible_.size() * m, Cell{});
    fits_.assign(feasible_.size(), 0);
    for (std::size_t row = 0; row < feasible_.size(); ++row) {
      const SensorTask& task = task_of(row);
      for (std::size_t j = 0; j < m; ++j) {
        const Sensor& sensor = *sensors_[j].sensor;
        if (!sensor_allowed(task, sensor.id)) continue;
        const AccessFillEntry* access = input_.access_entry(sensor.id, task.target->id);
        const PairSight sight = pair_sight(access);
        const auto d = look_duration(task.task_type, *task.target, sensor, sight.range);
        if (!d || access == nullptr) continue;
        pairs_[row * m + j] = Pair{access, *d};
        evaluate(row, j);
      }
    }
    for (std::size_t j = 0; j < m; ++j) shared_slots_ = shared_slots_ || sensors_[j].slot != j;
    order_.resize(feasible_.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; });
    unfit_ = 0;
    for (std::size_t row = 0; row < feasible_.size(); ++row) unfit_ += fits_[row] == 0 ? 1 : 0;
  }

  // The cell's answer on the current timelines, as is_placeable gives it (slot search from the
  // window starts, the indexed probe, the slew from the list's last interval).
  void evaluate(std::size_t row, std::size_t j) {
    const Pair& p = pair(row, j);
    const BusyList& busy = timelines_.of(sensors_[j].slot);
    Cell& c = cell(row, j);
    c.gap =
        setup_gap(sensors_[j].sensor->steering_constraints, slew_angle_from_last(busy, pair_sight(p.access).direction));
    TaskSensorCandidate candidate;
    candidate.look_duration = p.duration;
    candidate.windows = p.access->windows;
    const auto slot = find_slot_with_gap(candidate, busy, c.gap, ConflictProbe::Indexed);
    work_ += HARD_BAND_SLOT_SEARCH_WORK;
    const bool was = c.placeable;
    c.placeable = slot.has_value();
    if (slot) c.slot = *slot;
    if (was != c.placeable) fits_[row] += c.placeable ? 1 : -1;
  }

  void place(std::size_t row, const HardBandOption& option) {
    const NetworkSensor& entry = sensors_[option.sensor_index];
    const auto direction = input_.look_direction(entry.sensor->id, task_of(row).target->id);
    BusyList& busy = timelines_.of(entry.slot);
    const TimeSpan gap = setup_gap(entry.sensor->steering_constraints, slew_angle_from_last(busy, direction));
    reserve_busy_interval(busy, option.start, option.end, gap, direction);
    stack_.push_back(HardPlacement{feasible_[row], option.sensor_index, option.start, option.end, direction, gap});
  }

  struct Saved {
    std::size_t index;
    Cell cell;
  };

  void save(std::size_t row, std::size_t j) { undo_.push_back(Saved{row * sensors_.size() + j, cell(row, j)}); }

  // Sensor j's column for the tasks after `depth` in urgency order, once its list holds
  // `added`: the tasks placed so far are not read until their own placement is undone, and
  // then their cells are as they were.
  void refresh_column(std::size_t j, std::size_t depth, const BusyInterval& added, bool became_last) {
    const std::optional<SensorSteeringConstraints>& steering = sensors_[j].sensor->steering_constraints;
    const BusyList& busy = timelines_.of(sensors_[j].slot);
    // Sensors sharing an id share a list, and a placement on one leaves the other's column as it
    // was: such a column is searched again whole.
    const bool narrow = detail::hard_band_narrow_refresh.load(std::memory_order_relaxed) && !shared_slots_;
    for (std::size_t k = depth + 1; k < order_.size(); ++k) {
      const std::size_t row = order_[k];
      const Pair& p = pair(row, j);
      ++work_;
      if (p.access == nullptr) continue;
      Cell& c = cell(row, j);
      bool stale = !narrow;
      if (became_last && steering) {
        stale = setup_gap(steering, slew_angle_from_last(busy, pair_sight(p.access).direction)) != c.gap;
      }
      // The reservation conflicts with the cell's slot probe as find_conflict judges it.
      if (!stale && c.placeable) stale = added.block_start < c.slot.end && added.end > c.slot.start.sub_span(c.gap);
      if (!stale) continue;
      const int before = fits_[row];
      save(row, j);
      evaluate(row, j);
      if ((before == 0) != (fits_[row] == 0)) unfit_ += fits_[row] == 0 ? 1 : -1;
    }
  }

  void restore_to(std::size_t mark) {
    while (undo_.size() > mark) {
      const Saved& saved = undo_.back();
      const std::size_t row = saved.index / sensors_.size();
      Cell& c = cells_[saved.index];
      const int before = fits_[row];
      if (c.placeable != saved.cell.placeable) fits_[row] += saved.cell.placeable ? 1 : -1;
      if ((before == 0) != (fits_[row] == 0)) unfit_ += fits_[row] == 0 ? 1 : -1;
      c = saved.cell;
      undo_.pop_back();
    }
  }

  // One level of the depth-first search: the task at `depth` in urgency order and the options
  // left to it.
  struct Level {
    std::size_t depth = 0;
    std::vector<HardBandOption> options;
    std::size_t next = 0;
    bool placed = false;
    std::size_t mark = 0;  // the undo stack's size before the placement
  };

  enum class Entry { Placed, Failed, Branching };

  bool over_budget() {
    if (nodes_ > HARD_BAND_NODE_LIMIT || work_ > work_limit_) {
      cut_short_ = true;
      return true;
    }
    return false;
  }

  // Enters a node at `depth`: all placed, a dead end (some unplaced task fits nowhere), or a new
  // level branching on the most urgent unplaced task.
  Entry enter(std::size_t depth, std::vector<Level>& levels) {
    if (depth == order_.size()) return Entry::Placed;
    ++nodes_;
    if (over_budget()) return Entry::Failed;
    if (parallel::stop_requested()) return Entry::Failed;
    if (unfit_ != 0) return Entry::Failed;
    const std::size_t row = order_[depth];
    auto options = hard_band_options(input_, sensors_, task_of(row), timelines_);
    work_ += HARD_BAND_SLOT_SEARCH_WORK * (options.size() + 1);
    levels.push_back(Level{depth, std::move(options), 0, false, 0});
    return Entry::Branching;
  }

  void undo(const Level& level) {
    const HardPlacement undone = stack_.back();
    stack_.pop_back();
    restore_to(level.mark);
    release_busy_interval(timelines_.of(sensors_[undone.sensor].slot), undone.start.sub_span(undone.gap), undone.end);
  }

  // The search with its levels on the heap: a hard band of many thousand tasks descends as
  // deep as it has tasks, which no thread's stack is sized for.
  bool search() {
    std::vector<Level> levels;
    Entry entry = enter(0, levels);
    if (entry != Entry::Branching) return entry == Entry::Placed;
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.placed) {
        undo(level);
        level.placed = false;
      }
      // Past the budget every node fails at once, as entering it would.
      if (level.next == level.options.size() || cut_short_) {
        levels.pop_back();
        continue;
      }
      const HardBandOption option = level.options[level.next++];
      const std::size_t row = order_[level.depth];
      level.mark = undo_.size();
      const BusyList& busy = timelines_.of(sensors_[option.sensor_index].slot);
      const BusyInterval* last_before = busy.empty() ? nullptr : &busy.back();
      const ModifiedJulianDate last_start = last_before != nullptr ? last_before->block_start : ModifiedJulianDate{};
      const bool had_last = last_before != nullptr;
      place(row, option);
      level.placed = true;
      const HardPlacement& placed = stack_.back();
      const BusyInterval added{placed.direction, placed.start.sub_span(placed.gap), placed.end};
      // The new interval is the list's last when no interval starts at or after its block start.
      const bool became_last = !had_last || last_start < added.block_start;
      refresh_column(option.sensor_index, level.depth, added, became_last);
      entry = enter(level.depth + 1, levels);
      if (entry == Entry::Placed) return true;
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
  std::vector<std::size_t> order_;  // rows in urgency order, ties in table order
  std::vector<Pair> pairs_;
  std::vector<Cell> cells_;
  std::vector<int> fits_;  // per row: the sensors it fits on
  std::size_t unfit_ = 0;  // rows that fit on no sensor
  std::vector<Saved> undo_;
  std::uint64_t nodes_ = 0;
  std::uint64_t work_ = 0;
  std::uint64_t work_limit_ = 0;
  bool cut_short_ = false;
  bool shared_slots_ = false;
};

// A slot search from an anchor that lies inside no window starts every window it does not skip
// at the window's start, and skips exactly the windows ending at or before the anchor: two such
// anchors with no window end between them search alike, and one past every window end finds
// nothing. Of each such run of ascending anchors only the first is kept; the slots found are
// those of the full list.
void drop_equivalent_anchors(std::span<const SensorAccess> windows, std::vector<ModifiedJulianDate>& anchors) {
  if (anchors.size() < 2 && windows.size() > 0) return;
  std::vector<ModifiedJulianDate> ends;
  ends.reserve(windows.size());
  for (const SensorAccess& window : windows) ends.push_back(window.end_epoch);
  std::sort(ends.begin(), ends.end());
  const auto inside = [&](const ModifiedJulianDate& anchor) {
    for (const SensorAccess& window : windows)
      if (window.start_epoch < anchor && anchor < window.end_epoch) return true;
    return false;
  };
  std::size_t kept = 0;
  std::optional<std::size_t> previous_class;
  for (const ModifiedJulianDate& anchor : anchors) {
    if (inside(anchor)) {
      anchors[kept++] = anchor;
      previous_class.reset();
      continue;
    }
    const auto skipped = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), anchor) - ends.begin());
    if (skipped == ends.size()) continue;
    if (previous_class && *previous_class == skipped) continue;
    previous_class = skipped;
    anchors[kept++] = anchor;
  }
  anchors.resize(kept);
}

}  // namespace

std::uint64_t hard_band_work_limit(std::uint64_t tasks, std::uint64_t sensors) {
  const double cells = static_cast<double>(tasks) * static_cast<double>(sensors);
  const double limit = static_cast<double>(HARD_BAND_WORK_FLOOR) + static_cast<double>(HARD_BAND_WORK_PER_CELL) * cells;
  if (!(limit < static_cast<double>(HARD_BAND_WORK_LIMIT))) return HARD_BAND_WORK_LIMIT;
  return static_cast<std::uint64_t>(limit);
}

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
    drop_equivalent_anchors(access->windows, anchors);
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
    for (std::size_t k = 0; k < hard.size(); ++k) {
      if (parallel::stop_requested_at(k)) return result;
      const std::size_t position = hard[k];
      for (std::size_t j = 0; j < sensors.size(); ++j) {
        if (is_placeable(input, sensors, tasks[position].task, j, empty)) {
          feasible.push_back(position);
          break;
        }
      }
    }
    std::vector<UrgencyKey> keys;
    keys.reserve(feasible.size());
    for (std::size_t k = 0; k < feasible.size(); ++k) {
      if (parallel::stop_requested_at(k)) return result;
      const ExpandedTask& t = tasks[feasible[k]];
      keys.push_back(
          UrgencyKey{latest_start(input, sensors, t.task), t.task.priority, t.request_index, t.index_in_request});
    }
    std::vector<bool> fits_alone(tasks.size(), false);
    for (const std::size_t position : feasible) fits_alone[position] = true;
    HardBandSearch search(input, sensors, tasks, std::move(feasible), std::move(keys));
    std::vector<bool> placed(tasks.size(), false);
    const std::vector<HardPlacement> hard_placements = search.run();
    if (search.cut_short()) result.hard_band_cut_short = search.work_limit();
    if (parallel::stop_requested()) return result;
    for (const HardPlacement& p : hard_placements) {
      const NetworkSensor& entry = sensors[p.sensor];
      memo.reserved(entry.slot, p.start.sub_span(p.gap), p.end, p.direction);
      looks.push_back(Look{p.task, p.sensor, p.start, p.end});
      placed[p.task] = true;
    }
    for (std::size_t k = 0; k < hard.size(); ++k) {
      if (parallel::stop_requested_at(k)) return result;
      const std::size_t position = hard[k];
      if (placed[position]) continue;
      // A search cut at its budget never showed that a task fitting on an empty network has no
      // place in the band; the fallback merely did not reach one for it.
      std::string reason;
      if (result.hard_band_cut_short && fits_alone[position]) {
        reason = std::string(reason_text(ReasonCode::HardBandSearchStopped));
      } else {
        auto found = best_placement(input, sensors, tasks[position].task, memo);
        reason = found ? std::string(reason_text(ReasonCode::NoSlot)) : found.error().text();
      }
      result.schedule.unscheduled_tasks.push_back(UnscheduledSensorTask{tasks[position].task, std::move(reason)});
      result.unscheduled_tasks.push_back(position);
    }
  }

  for (std::size_t k = 0; k < table.size(); ++k) {
    if (parallel::stop_requested_at(k)) return result;
    const std::size_t position = table[k];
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
  for (std::size_t k = 0; k < looks.size(); ++k) {
    if (parallel::stop_requested_at(k)) return result;
    const Look& look = looks[k];
    result.look_tasks.push_back(look.task);
    result.schedule.scheduled_tasks.push_back(
        make_look(tasks[look.task].task, sensors[look.sensor], look.start, look.end));
  }
  return result;
}

}  // namespace nv
