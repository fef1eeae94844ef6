// Branch and bound over the order in which soft tasks are committed at their earliest slot,
// with the hard band fixed as the incumbent placed it.
#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "parallel/cancel.hpp"
#include "scheduling/greedy.hpp"
#include "scheduling/local_search.hpp"
#include "scheduling/optimizers.hpp"

namespace nv {
namespace {

// Searches over the order in which soft tasks are committed, each at the earliest slot a sensor
// offers, and returns the new schedule only if its total beats the incumbent's.
// solve_constraint_programming fixes the incumbent's hard looks in the base timelines, works out
// one candidate per soft task and sensor, and scores the plain soft order as the first bound.
// Search then places and takes back tasks depth first on its own copy of those timelines; each
// place or undo there is followed by timeline_changed, because the cached latest intervals, table
// and choices derive from the busy lists. Search yields only an order, which place_in_order
// replays from the base to recover the looks.
enum class Outcome : std::uint8_t { None, Slot, SlewBlocked };

// The slot is meaningful only when kind is Slot; the other two outcomes leave it at its default.
struct SlotOutcome {
  Outcome kind = Outcome::None;
  Slot slot;
};

// Until present is true the other fields are defaults, so callers test it first.
struct Choice {
  bool present = false;
  ModifiedJulianDate start;
  std::size_t sensor = 0;
  ModifiedJulianDate end;
};

// What unplace_look needs to find an interval again. slot is the timeline index, not the sensor
// index, and block_start comes from the inserted interval rather than from the look's start.
struct Committed {
  std::size_t slot = 0;
  ModifiedJulianDate block_start;
  ModifiedJulianDate end;
};

// One Problem serves both the search and the replays: its methods are const and work on timelines
// passed in, so base keeps holding the hard looks alone. soft and domain must stay in the same
// order.
struct Problem {
  const SolveInput& input;
  std::vector<NetworkSensor> sensors;
  std::vector<SoftTask> soft;
  std::vector<TaskSensorCandidate> domain;  // row-major by soft index
  SensorTimelines base;

  // With 3 sensors, task 2 on sensor 1 is domain[2 * 3 + 1], entry 7.
  const TaskSensorCandidate& cell(std::size_t i, std::size_t j) const { return domain[i * sensors.size() + j]; }

  SlotOutcome earliest_slot_on_sensor(const SensorTimelines& timelines, std::size_t i, std::size_t j) const {
    return earliest_slot_on_sensor(timelines, i, j, latest_ending_interval(timelines.of(sensors[j].slot)));
  }

  // `latest` is the sensor timeline's latest-ending interval, which callers asking about many tasks
  // find once rather than per task.
  SlotOutcome earliest_slot_on_sensor(const SensorTimelines& timelines, std::size_t i, std::size_t j,
                                      const BusyInterval* latest) const {
    const TaskSensorCandidate& c = cell(i, j);
    // An ineligible pair gives None, which also keeps it out of the bound.
    if (!c.eligible || !c.look_duration) return {};
    const NetworkSensor& entry = sensors[j];
    const BusyList& busy = timelines.of(entry.slot);
    // A single angle stands for the slew, measured from the latest-ending look; an empty timeline
    // gives 0, so no slew is charged.
    const double angle = latest != nullptr ? angle_between(latest->look_direction, c.look_direction) : 0.0;
    auto slot = find_slot(c, busy, entry.sensor->steering_constraints, angle, ConflictProbe::Indexed);
    if (slot) return SlotOutcome{Outcome::Slot, *slot};
    if (slot.error().code == ReasonCode::NoAccessWindow) return {};
    // The angle depends on which look ends latest, and a later placement can change that. The
    // failure is therefore not final below this node, and SlewBlocked keeps the task's weight in
    // the bound although it cannot be placed now.
    if (angle != 0.0 && entry.sensor->steering_constraints) return SlotOutcome{Outcome::SlewBlocked, {}};
    return {};
  }

  Committed place_look(SensorTimelines& timelines, std::size_t i, std::size_t j, const ModifiedJulianDate& start,
                       const ModifiedJulianDate& end) const {
    const NetworkSensor& entry = sensors[j];
    BusyList& list = timelines.of(entry.slot);
    BusyInterval interval = latest_ending_busy_interval(list, *entry.sensor, cell(i, j).look_direction, start, end);
    // Built before the insertion, because the interval is moved from on the next line.
    const Committed record{entry.slot, interval.block_start, end};
    insert_busy_interval(list, std::move(interval));
    return record;
  }

  // Takes the record returned by the matching place_look; block start and end together pick out
  // the interval to release.
  static void unplace_look(SensorTimelines& timelines, const Committed& record) {
    release_busy_interval(timelines.of(record.slot), record.block_start, record.end);
  }

  // Picks the sensor with the earliest start. The comparison is strict, so a tie goes to the lower
  // sensor index: starts of 10, 8 and 8 choose sensor 1. counts is set even when the only hopeful
  // sensors are slew blocked, so it can be true while the choice is absent. latest, when given, is
  // indexed by sensor.
  Choice choose(const SensorTimelines& timelines, std::size_t i, bool* counts,
                const BusyInterval* const* latest = nullptr) const {
    Choice choice;
    bool any = false;
    for (std::size_t j = 0; j < sensors.size(); ++j) {
      const SlotOutcome o = latest != nullptr ? earliest_slot_on_sensor(timelines, i, j, latest[j])
                                              : earliest_slot_on_sensor(timelines, i, j);
      if (o.kind != Outcome::None) any = true;
      if (o.kind == Outcome::Slot && (!choice.present || o.slot.start < choice.start))
        choice = Choice{true, o.slot.start, j, o.slot.end};
    }
    if (counts != nullptr) *counts = any;
    return choice;
  }

  struct Placed {
    std::size_t soft;
    std::size_t sensor;
    ModifiedJulianDate start;
    ModifiedJulianDate end;
  };

  // Greedy replay on a fresh copy of base. A task without a slot is skipped, so placed_order can
  // be shorter than order: with tasks 4, 1, 7 and no room for 1 it receives 4, 7. Replaying an
  // order found by Search reaches the same slots, as both start from base and use the same choice
  // rule.
  double place_in_order(std::span<const std::size_t> order, std::vector<Placed>* placements,
                        std::vector<std::size_t>* placed_order) const {
    SensorTimelines timelines = base;
    double score = 0.0;
    for (std::size_t i : order) {
      const Choice c = choose(timelines, i, nullptr);
      if (!c.present) continue;
      place_look(timelines, i, c.sensor, c.start, c.end);
      score += soft[i].effect_weight;
      if (placements != nullptr) placements->push_back(Placed{i, c.sensor, c.start, c.end});
      if (placed_order != nullptr) placed_order->push_back(i);
    }
    return score;
  }
};

// Holds the problem by reference, so the problem must outlive it. Equal scores do not replace the
// best order, which therefore stays the seed order until something strictly better turns up.
class Search {
 public:
  Search(const Problem& problem, double best_score, std::vector<std::size_t> best_order, std::uint64_t work_limit)
      : p_(problem),
        work_limit_(work_limit),
        timelines_(problem.base),
        placed_(problem.soft.size(), 0),
        best_score_(best_score),
        best_order_(std::move(best_order)) {
    const std::size_t n = p_.soft.size();
    const std::size_t m = p_.sensors.size();
    // Filled before the table, since each table cell is computed from its sensor's latest
    // interval.
    latest_.resize(m);
    for (std::size_t j = 0; j < m; ++j) latest_[j] = latest_ending_interval(timelines_.of(p_.sensors[j].slot));
    // With fewer sensors the table stays empty, and that emptiness is what the other methods test
    // to decide between reading cached outcomes and asking Problem afresh.
    if (m >= FEASIBILITY_TABLE_SENSORS) {
      table_.resize(n * m);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j)
          table_[i * m + j] = p_.earliest_slot_on_sensor(timelines_, i, j, latest_[j]);
      choices_.resize(n);
      for (std::size_t i = 0; i < n; ++i) choices_[i] = choice_from_table(i);
    }
  }

  // remaining must be the summed weight of the soft tasks, because the root has placed none of
  // them.
  void run(double remaining) { node(0.0, remaining); }
  std::vector<std::size_t> best_order() && { return std::move(best_order_); }
  // Whether the node or work budget left part of the tree unsearched.
  bool cut_short() const { return cut_short_; }

 private:
  // Must keep the same strict comparison as Problem::choose, or the tabled and untabled searches
  // would settle ties on different sensors.
  Choice choice_from_table(std::size_t i) const {
    Choice choice;
    const std::size_t m = p_.sensors.size();
    for (std::size_t j = 0; j < m; ++j) {
      const SlotOutcome& o = table_[i * m + j];
      if (o.kind == Outcome::Slot && (!choice.present || o.slot.start < choice.start))
        choice = Choice{true, o.slot.start, j, o.slot.end};
    }
    return choice;
  }

  // Matches the counts flag of Problem::choose: a slew-blocked cell is enough.
  bool row_counts(std::size_t i) const {
    const std::size_t m = p_.sensors.size();
    for (std::size_t j = 0; j < m; ++j)
      if (table_[i * m + j].kind != Outcome::None) return true;
    return false;
  }

  // The search runs on an explicit stack and keeps O(1) per level: a deep first descent (one level
  // per placed task, so tens of thousands on a large instance) must neither exhaust a thread's stack
  // nor hold a copy of the task table per level. Undoing a child restores the busy lists exactly,
  // so the table column and the choices it touched are recomputed rather than saved.
  struct Frame {
    // Weight placed on the path to this node; remaining is the weight of the tasks not placed on
    // that path, including those this frame has already tried as children.
    double score;
    double remaining;
    // First soft index not yet tried as a child. A new frame starts at 0 instead of after its
    // parent's choice, since placing 2 then 0 can give other slots than 0 then 2.
    std::size_t next = 0;
    // True while the child's look is still on the timelines; node undoes it when this frame is
    // back on top.
    bool has_child = false;
    std::size_t child = 0;
    std::size_t child_sensor = 0;
    Committed record;
  };

  // The same test as nodes_ having reached the limit. A spent work budget and a stop request raise
  // nodes_ to that limit, so this one check covers the three ways of ending early.
  bool capped() const { return nodes_ > BRANCH_AND_BOUND_NODE_LIMIT - 1; }

  // Work past the budget ends the search as its node limit does.
  void spend(std::uint64_t units) {
    work_ += units;
    if (work_ > work_limit_) nodes_ = BRANCH_AND_BOUND_NODE_LIMIT;
  }

  // Counts and scores a node; pushes its frame when some child may still beat the best order.
  void enter(double score, double remaining) {
    if (capped()) {
      cut_short_ = true;
      return;
    }
    ++nodes_;
    // Polled once per 1024 nodes to keep the check cheap. The current node is still scored below,
    // so a better order found here is kept.
    if ((nodes_ & 1023) == 0 && parallel::stop_requested()) nodes_ = BRANCH_AND_BOUND_NODE_LIMIT;
    // Recorded before the pruning, because each node is already a complete schedule of the tasks
    // placed so far.
    if (score > best_score_) {
      best_score_ = score;
      best_order_ = current_;
    }
    // The cheap bound comes first, as the one below scans the tasks. With a best of 10, a score of
    // 6 and 5 remaining, 11 passes here; if only 3 of those 5 still count below, 9 fails and no
    // frame is pushed.
    if (!(score + remaining > best_score_)) return;
    const std::size_t n = p_.soft.size();
    spend(table_.empty() ? n * p_.sensors.size() : n);
    double bound = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (placed_[i]) continue;
      bool counts = false;
      // A present choice already proves that the row counts, so the row is scanned only to look
      // for slew-blocked cells.
      if (!table_.empty())
        counts = choices_[i].present || row_counts(i);
      else
        p_.choose(timelines_, i, &counts, latest_.data());
      if (counts) bound += p_.soft[i].effect_weight;
    }
    if (!(score + bound > best_score_)) return;
    stack_.push_back(Frame{score, remaining});
  }

  // Every sensor reading the changed timeline (sensors sharing an id share one) follows the change:
  // its latest-ending interval and, with a table, its column. Rows of placed tasks are not read
  // while they stay placed, so they are brought up to date when their task is taken back instead.
  void timeline_changed(std::size_t sensor) {
    const std::size_t n = p_.soft.size();
    const std::size_t m = p_.sensors.size();
    const std::size_t slot = p_.sensors[sensor].slot;
    for (std::size_t j = 0; j < m; ++j) {
      if (p_.sensors[j].slot != slot) continue;
      latest_[j] = latest_ending_interval(timelines_.of(slot));
      if (table_.empty()) continue;
      spend(2 * n);
      for (std::size_t r = 0; r < n; ++r)
        if (!placed_[r]) table_[r * m + j] = p_.earliest_slot_on_sensor(timelines_, r, j, latest_[j]);
    }
    if (table_.empty()) return;
    // A separate pass, because sensors that share a timeline change several columns and a choice
    // reads its whole row.
    for (std::size_t r = 0; r < n; ++r)
      if (!placed_[r]) choices_[r] = choice_from_table(r);
  }

  // Recomputes the full row of a task just taken back. It reads latest_, so it has to run after
  // timeline_changed.
  void refresh_row(std::size_t r) {
    const std::size_t m = p_.sensors.size();
    for (std::size_t j = 0; j < m; ++j) table_[r * m + j] = p_.earliest_slot_on_sensor(timelines_, r, j, latest_[j]);
    choices_[r] = choice_from_table(r);
  }

  // Valid only for the top frame, whose child is the last entry of current_. The flag is cleared
  // before timeline_changed so that the child's row is included again.
  void undo_child(Frame& f) {
    current_.pop_back();
    placed_[f.child] = 0;
    Problem::unplace_look(timelines_, f.record);
    timeline_changed(f.child_sensor);
    if (!table_.empty()) refresh_row(f.child);
    f.has_child = false;
  }

  // With no negative weight a child scores at most its parent's bound, so once that bound cannot beat
  // the best order every remaining child would only be counted and pruned on entry: count them
  // without placing each one (and refreshing the table twice), which keeps the node budget and the
  // result exactly as a visit would.
  void count_doomed_children(const Frame& f) {
    std::uint64_t children = 0;
    // Starts at next because the earlier children have already been visited and counted.
    for (std::size_t i = f.next; i < p_.soft.size(); ++i) {
      if (placed_[i]) continue;
      const bool present =
          table_.empty() ? p_.choose(timelines_, i, nullptr, latest_.data()).present : choices_[i].present;
      if (present) ++children;
    }
    const std::uint64_t before = nodes_;
    // Landing exactly on the limit is not a cut, since each child was still counted; one more
    // would have been refused by enter.
    if (nodes_ + children > BRANCH_AND_BOUND_NODE_LIMIT) cut_short_ = true;
    spend(table_.empty() ? (p_.soft.size() - f.next) * p_.sensors.size() : p_.soft.size() - f.next);
    // spend may just have raised nodes_ to the limit, and the minimum leaves it there.
    nodes_ = std::min<std::uint64_t>(nodes_ + children, BRANCH_AND_BOUND_NODE_LIMIT);
    // The count can jump over a multiple of 1024, so the quotients are compared: going from 1000
    // to 1030 changes 0 to 1 and triggers the poll that enter would have made at 1024.
    if (nodes_ / 1024 != before / 1024 && parallel::stop_requested()) nodes_ = BRANCH_AND_BOUND_NODE_LIMIT;
  }

  // Each pass takes back a finished child, then either pops the frame or descends into its next
  // child. A child pruned by enter pushes no frame, so its parent is on top again in the next pass
  // and undoes it.
  void node(double score, double remaining) {
    enter(score, remaining);
    const std::size_t n = p_.soft.size();
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.has_child) undo_child(f);
      // Checked after the undo, so the stack unwinds and takes back each placed look even when the
      // budget is gone.
      if (capped()) {
        cut_short_ = true;
        stack_.pop_back();
        continue;
      }
      // Tested again although enter passed this frame, because best_score_ may have risen while an
      // earlier child was searched.
      if (weights_nonnegative_ && !(f.score + f.remaining > best_score_)) {
        count_doomed_children(f);
        stack_.pop_back();
        continue;
      }
      Choice c;
      std::size_t i = f.next;
      for (; i < n; ++i) {
        if (placed_[i]) continue;
        // Copied, not referenced: timeline_changed rewrites choices_ further down.
        c = table_.empty() ? p_.choose(timelines_, i, nullptr, latest_.data()) : choices_[i];
        if (c.present) break;
      }
      spend(table_.empty() ? (i - f.next) * p_.sensors.size() : i - f.next);
      if (i >= n) {
        stack_.pop_back();
        continue;
      }
      // Advanced before the descent, so that the frame resumes after this child once it is undone.
      f.next = i + 1;
      f.record = p_.place_look(timelines_, i, c.sensor, c.start, c.end);
      f.has_child = true;
      f.child = i;
      f.child_sensor = c.sensor;
      placed_[i] = 1;
      current_.push_back(i);
      timeline_changed(c.sensor);
      const double w = p_.soft[i].effect_weight;
      const double child_score = f.score + w;
      const double child_remaining = f.remaining - w;
      enter(child_score, child_remaining);  // may grow the stack: f is not used after this
    }
  }

  const Problem& p_;
  std::uint64_t work_limit_;
  std::uint64_t work_ = 0;
  bool cut_short_ = false;
  SensorTimelines timelines_;
  std::vector<std::uint8_t> placed_;
  // Soft indices on the current path in placement order; a copy becomes best_order_ when the path
  // scores higher.
  std::vector<std::size_t> current_;
  double best_score_;
  std::vector<std::size_t> best_order_;
  // Counts nodes and doubles as the stop signal, so it can jump straight to the limit.
  std::uint64_t nodes_ = 0;
  std::vector<SlotOutcome> table_;
  std::vector<Choice> choices_;
  std::vector<Frame> stack_;
  std::vector<const BusyInterval*> latest_;  // per sensor, kept with every place and undo
  // Reads p_, which works because p_ is declared first and members are initialised in declaration
  // order. One negative weight turns off the shortcut through count_doomed_children.
  bool weights_nonnegative_ =
      std::all_of(p_.soft.begin(), p_.soft.end(), [](const SoftTask& t) { return t.effect_weight >= 0.0; });
};

}  // namespace

// Floor plus a fixed allowance per task and sensor pair, saturating at UINT64_MAX instead of
// wrapping. 200 tasks on 4 sensors make 800 cells; with no sensors they still count as 200.
std::uint64_t branch_and_bound_work_limit(std::size_t soft_tasks, std::size_t sensors) {
  const std::uint64_t cells = static_cast<std::uint64_t>(soft_tasks) * std::max<std::uint64_t>(sensors, 1);
  const std::uint64_t scaled = cells > (UINT64_MAX - BRANCH_AND_BOUND_WORK_FLOOR) / BRANCH_AND_BOUND_WORK_PER_CELL
                                   ? UINT64_MAX - BRANCH_AND_BOUND_WORK_FLOOR
                                   : cells * BRANCH_AND_BOUND_WORK_PER_CELL;
  return BRANCH_AND_BOUND_WORK_FLOOR + scaled;
}

// Returns the incumbent itself when there is no soft task or no gain. cut_short is written only
// when the search ended early, so the caller's value otherwise stands. Each hard look's sensor id
// must exist in the network, because at() throws on an unknown one.
SensorSchedule solve_constraint_programming(const SolveInput& input, std::span<const ExpandedTask> tasks,
                                            const SensorSchedule& incumbent, std::optional<std::uint64_t>* cut_short) {
  const std::uint32_t cutoff = input.options.hard_band_cutoff;
  Problem problem{input, collect_network_sensors(*input.network), {}, {}, SensorTimelines{}};
  problem.base = SensorTimelines(problem.sensors.size());
  std::vector<const SensorTask*> soft_tasks;
  for (const ExpandedTask& t : tasks)
    if (!is_hard(t.task.priority, cutoff)) soft_tasks.push_back(&t.task);
  // soft_order yields positions in soft_tasks, and the stored pointers lead into the caller's
  // tasks, which must outlive the problem.
  for (std::size_t k : soft_order(soft_tasks))
    problem.soft.push_back(SoftTask{soft_tasks[k], soft_tasks[k]->effect_weight});
  // Rows are appended in soft order and must hold one entry per sensor, or the index arithmetic in
  // cell would read another task's row.
  for (const SoftTask& s : problem.soft) {
    auto row = task_candidates(input, problem.sensors, *s.task);
    problem.domain.insert(problem.domain.end(), row.begin(), row.end());
  }
  std::unordered_map<std::string_view, std::size_t> sensor_index;
  // try_emplace keeps the first sensor listed under an id, so a repeated id maps to the lowest
  // index.
  for (std::size_t j = 0; j < problem.sensors.size(); ++j) sensor_index.try_emplace(problem.sensors[j].sensor->id, j);

  std::vector<const ScheduledSensorTask*> hard_looks;
  for (const ScheduledSensorTask& look : incumbent.scheduled_tasks)
    if (is_hard(look.task.priority, cutoff)) hard_looks.push_back(&look);
  {
    std::vector<const ScheduledSensorTask*> by_start = hard_looks;
    // Sorts a copy, so the looks are committed by start time while hard_looks keeps the
    // incumbent's order for the output.
    std::stable_sort(by_start.begin(), by_start.end(),
                     [](const auto* a, const auto* b) { return a->start < b->start; });
    for (const ScheduledSensorTask* look : by_start) {
      const std::size_t j = sensor_index.at(look->sensor.id);
      commit_look(problem.base.of(problem.sensors[j].slot), *problem.sensors[j].sensor,
                  input.look_direction(look->sensor.id, look->task.target->id), look->start, look->end);
    }
  }
  if (problem.soft.empty()) return incumbent;

  std::vector<std::size_t> all(problem.soft.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  std::vector<std::size_t> seed_order;
  // Gives the search a bound to beat from its first node, and the order to fall back on.
  const double seed_score = problem.place_in_order(all, nullptr, &seed_order);
  double remaining = 0.0;
  for (const SoftTask& s : problem.soft) remaining += s.effect_weight;
  const std::uint64_t work_limit = branch_and_bound_work_limit(problem.soft.size(), problem.sensors.size());
  Search search(problem, seed_score, std::move(seed_order), work_limit);
  search.run(remaining);
  if (cut_short != nullptr && search.cut_short()) *cut_short = work_limit;
  const std::vector<std::size_t> best = std::move(search).best_order();
  std::vector<Problem::Placed> placements;
  problem.place_in_order(best, &placements, nullptr);

  struct Keyed {
    std::size_t sensor;
    ScheduledSensorTask look;
  };
  std::vector<Keyed> looks;
  for (const ScheduledSensorTask* look : hard_looks) looks.push_back(Keyed{sensor_index.at(look->sensor.id), *look});
  // Marks the soft tasks that got a look; the unmarked ones are reported as unscheduled below.
  std::vector<std::uint8_t> placed(problem.soft.size(), 0);
  for (const auto& p : placements) {
    placed[p.soft] = 1;
    looks.push_back(Keyed{p.sensor, make_look(*problem.soft[p.soft].task, problem.sensors[p.sensor], p.start, p.end)});
  }
  // Groups looks by the sensor's network position, then by start. Hard looks were added first, so
  // the stable sort puts them ahead on equal keys.
  std::stable_sort(looks.begin(), looks.end(), [](const Keyed& a, const Keyed& b) {
    if (a.sensor != b.sensor) return a.sensor < b.sensor;
    return a.look.start < b.look.start;
  });
  SensorSchedule result;
  for (Keyed& k : looks) result.scheduled_tasks.push_back(std::move(k.look));
  // Each incumbent entry hands out its reason once, so two identical unplaced tasks consume two
  // separate entries.
  std::vector<std::uint8_t> used(incumbent.unscheduled_tasks.size(), 0);
  for (const UnscheduledSensorTask& entry : incumbent.unscheduled_tasks)
    if (is_hard(entry.task.priority, cutoff)) result.unscheduled_tasks.push_back(entry);
  for (std::size_t i = 0; i < problem.soft.size(); ++i) {
    if (placed[i]) continue;
    const SensorTask& task = *problem.soft[i].task;
    std::string reason;
    for (std::size_t k = 0; k < incumbent.unscheduled_tasks.size(); ++k) {
      const SensorTask& other = incumbent.unscheduled_tasks[k].task;
      if (used[k] || other.target->id != task.target->id || other.priority != task.priority ||
          !task_types_identical(other.task_type, task.task_type) || other.occurrence_index != task.occurrence_index)
        continue;
      used[k] = 1;
      reason = incumbent.unscheduled_tasks[k].reason;
      break;
    }
    // A task the incumbent had scheduled has no old reason to reuse. A nonzero occurrence index
    // then reports a cadence revisit, while index 0 or none reports a missing slot.
    if (reason.empty())
      reason = std::string(
          reason_text(task.occurrence_index.value_or(0) != 0 ? ReasonCode::CadenceRevisit : ReasonCode::NoSlot));
    result.unscheduled_tasks.push_back(UnscheduledSensorTask{task, std::move(reason)});
  }
  // A tie keeps the incumbent. The same hard looks are in both totals, so the difference comes
  // from the soft tasks.
  if (schedule_total(result.scheduled_tasks) > schedule_total(incumbent.scheduled_tasks)) return result;
  return incumbent;
}

}  // namespace nv
