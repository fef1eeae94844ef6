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

enum class Outcome : std::uint8_t { None, Slot, SlewBlocked };

struct SlotOutcome {
  Outcome kind = Outcome::None;
  Slot slot;
};

struct Choice {
  bool present = false;
  ModifiedJulianDate start;
  std::size_t sensor = 0;
  ModifiedJulianDate end;
};

struct Committed {
  std::size_t slot = 0;
  ModifiedJulianDate block_start;
  ModifiedJulianDate end;
};

struct Problem {
  const SolveInput& input;
  std::vector<NetworkSensor> sensors;
  std::vector<SoftTask> soft;
  std::vector<TaskSensorCandidate> domain;  // row-major by soft index
  SensorTimelines base;

  const TaskSensorCandidate& cell(std::size_t i, std::size_t j) const { return domain[i * sensors.size() + j]; }

  SlotOutcome earliest_slot_on_sensor(const SensorTimelines& timelines, std::size_t i, std::size_t j) const {
    const TaskSensorCandidate& c = cell(i, j);
    if (!c.eligible || !c.look_duration) return {};
    const NetworkSensor& entry = sensors[j];
    const BusyList& busy = timelines.of(entry.slot);
    const BusyInterval* latest = latest_ending_interval(busy);
    const double angle = latest != nullptr ? angle_between(latest->look_direction, c.look_direction) : 0.0;
    auto slot = find_slot(c, busy, entry.sensor->steering_constraints, angle, ConflictProbe::Indexed);
    if (slot) return SlotOutcome{Outcome::Slot, *slot};
    if (slot.error().code == ReasonCode::NoAccessWindow) return {};
    if (angle != 0.0 && entry.sensor->steering_constraints) return SlotOutcome{Outcome::SlewBlocked, {}};
    return {};
  }

  Committed place_look(SensorTimelines& timelines, std::size_t i, std::size_t j, const ModifiedJulianDate& start,
                       const ModifiedJulianDate& end) const {
    const NetworkSensor& entry = sensors[j];
    BusyList& list = timelines.of(entry.slot);
    BusyInterval interval = latest_ending_busy_interval(list, *entry.sensor, cell(i, j).look_direction, start, end);
    const Committed record{entry.slot, interval.block_start, end};
    insert_busy_interval(list, std::move(interval));
    return record;
  }

  static void unplace_look(SensorTimelines& timelines, const Committed& record) {
    release_busy_interval(timelines.of(record.slot), record.block_start, record.end);
  }

  Choice choose(const SensorTimelines& timelines, std::size_t i, bool* counts) const {
    Choice choice;
    bool any = false;
    for (std::size_t j = 0; j < sensors.size(); ++j) {
      const SlotOutcome o = earliest_slot_on_sensor(timelines, i, j);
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

class Search {
 public:
  Search(const Problem& problem, double best_score, std::vector<std::size_t> best_order)
      : p_(problem),
        timelines_(problem.base),
        placed_(problem.soft.size(), 0),
        best_score_(best_score),
        best_order_(std::move(best_order)) {
    const std::size_t n = p_.soft.size();
    const std::size_t m = p_.sensors.size();
    if (m >= FEASIBILITY_TABLE_SENSORS) {
      table_.resize(n * m);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j) table_[i * m + j] = p_.earliest_slot_on_sensor(timelines_, i, j);
      choices_.resize(n);
      for (std::size_t i = 0; i < n; ++i) choices_[i] = choice_from_table(i);
    }
  }

  void run(double remaining) { node(0.0, remaining); }
  std::vector<std::size_t> best_order() && { return std::move(best_order_); }

 private:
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

  bool row_counts(std::size_t i) const {
    const std::size_t m = p_.sensors.size();
    for (std::size_t j = 0; j < m; ++j)
      if (table_[i * m + j].kind != Outcome::None) return true;
    return false;
  }

  void node(double score, double remaining) {
    if (nodes_ > BRANCH_AND_BOUND_NODE_LIMIT - 1) return;
    ++nodes_;
    if ((nodes_ & 1023) == 0 && parallel::stop_requested()) nodes_ = BRANCH_AND_BOUND_NODE_LIMIT;
    if (score > best_score_) {
      best_score_ = score;
      best_order_ = current_;
    }
    if (!(score + remaining > best_score_)) return;
    const std::size_t n = p_.soft.size();
    const bool tabled = !table_.empty();
    std::vector<Choice> local;
    double bound = 0.0;
    if (tabled) {
      for (std::size_t i = 0; i < n; ++i)
        if (!placed_[i] && (choices_[i].present || row_counts(i))) bound += p_.soft[i].effect_weight;
    } else {
      local.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (placed_[i]) continue;
        bool counts = false;
        local[i] = p_.choose(timelines_, i, &counts);
        if (counts) bound += p_.soft[i].effect_weight;
      }
    }
    if (!(score + bound > best_score_)) return;
    const std::vector<Choice> node_choices = tabled ? choices_ : std::move(local);
    const std::size_t m = p_.sensors.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (placed_[i] || !node_choices[i].present) continue;
      const Choice& c = node_choices[i];
      const Committed record = p_.place_look(timelines_, i, c.sensor, c.start, c.end);
      placed_[i] = 1;
      current_.push_back(i);
      std::vector<SlotOutcome> saved_column;
      std::vector<Choice> saved_choices;
      if (tabled) {
        saved_column.resize(n);
        for (std::size_t r = 0; r < n; ++r) {
          saved_column[r] = table_[r * m + c.sensor];
          table_[r * m + c.sensor] = p_.earliest_slot_on_sensor(timelines_, r, c.sensor);
        }
        saved_choices = choices_;
        for (std::size_t r = 0; r < n; ++r) choices_[r] = choice_from_table(r);
      }
      const double w = p_.soft[i].effect_weight;
      node(score + w, remaining - w);
      if (tabled) {
        for (std::size_t r = 0; r < n; ++r) table_[r * m + c.sensor] = saved_column[r];
        choices_ = std::move(saved_choices);
      }
      current_.pop_back();
      placed_[i] = 0;
      Problem::unplace_look(timelines_, record);
    }
  }

  const Problem& p_;
  SensorTimelines timelines_;
  std::vector<std::uint8_t> placed_;
  std::vector<std::size_t> current_;
  double best_score_;
  std::vector<std::size_t> best_order_;
  std::uint64_t nodes_ = 0;
  std::vector<SlotOutcome> table_;
  std::vector<Choice> choices_;
};

}  // namespace

SensorSchedule solve_constraint_programming(const SolveInput& input, std::span<const ExpandedTask> tasks,
                                            const SensorSchedule& incumbent) {
  const std::uint32_t cutoff = input.options.hard_band_cutoff;
  Problem problem{input, collect_network_sensors(*input.network), {}, {}, SensorTimelines{}};
  problem.base = SensorTimelines(problem.sensors.size());
  std::vector<const SensorTask*> soft_tasks;
  for (const ExpandedTask& t : tasks)
    if (!is_hard(t.task.priority, cutoff)) soft_tasks.push_back(&t.task);
  for (std::size_t k : soft_order(soft_tasks))
    problem.soft.push_back(SoftTask{soft_tasks[k], soft_tasks[k]->effect_weight});
  for (const SoftTask& s : problem.soft) {
    auto row = task_candidates(input, problem.sensors, *s.task);
    problem.domain.insert(problem.domain.end(), row.begin(), row.end());
  }
  std::unordered_map<std::string_view, std::size_t> sensor_index;
  for (std::size_t j = 0; j < problem.sensors.size(); ++j) sensor_index.try_emplace(problem.sensors[j].sensor->id, j);

  std::vector<const ScheduledSensorTask*> hard_looks;
  for (const ScheduledSensorTask& look : incumbent.scheduled_tasks)
    if (is_hard(look.task.priority, cutoff)) hard_looks.push_back(&look);
  {
    std::vector<const ScheduledSensorTask*> by_start = hard_looks;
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
  const double seed_score = problem.place_in_order(all, nullptr, &seed_order);
  double remaining = 0.0;
  for (const SoftTask& s : problem.soft) remaining += s.effect_weight;
  Search search(problem, seed_score, std::move(seed_order));
  search.run(remaining);
  const std::vector<std::size_t> best = std::move(search).best_order();
  std::vector<Problem::Placed> placements;
  problem.place_in_order(best, &placements, nullptr);

  struct Keyed {
    std::size_t sensor;
    ScheduledSensorTask look;
  };
  std::vector<Keyed> looks;
  for (const ScheduledSensorTask* look : hard_looks) looks.push_back(Keyed{sensor_index.at(look->sensor.id), *look});
  std::vector<std::uint8_t> placed(problem.soft.size(), 0);
  for (const auto& p : placements) {
    placed[p.soft] = 1;
    looks.push_back(Keyed{p.sensor, make_look(*problem.soft[p.soft].task, problem.sensors[p.sensor], p.start, p.end)});
  }
  std::stable_sort(looks.begin(), looks.end(), [](const Keyed& a, const Keyed& b) {
    if (a.sensor != b.sensor) return a.sensor < b.sensor;
    return a.look.start < b.look.start;
  });
  SensorSchedule result;
  for (Keyed& k : looks) result.scheduled_tasks.push_back(std::move(k.look));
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
    if (reason.empty())
      reason = std::string(
          reason_text(task.occurrence_index.value_or(0) != 0 ? ReasonCode::CadenceRevisit : ReasonCode::NoSlot));
    result.unscheduled_tasks.push_back(UnscheduledSensorTask{task, std::move(reason)});
  }
  if (schedule_total(result.scheduled_tasks) > schedule_total(incumbent.scheduled_tasks)) return result;
  return incumbent;
}

}  // namespace nv
