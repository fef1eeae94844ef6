/*
 * Runs one solve as a fixed chain of stages, each working on the looks left by the stage before
 * it. Requests are expanded into a flat task list, and positions in that list identify tasks in
 * greedy's results; local search maps them onto its own table order and back into a schedule. The
 * optimizer then works from that baseline, backfill may append looks, and collateral and achieved
 * effects come last because they read the final looks. Stop requests are polled between stages and
 * end the solve with an error, while a search that hits its budget only leaves a note in the
 * output.
 */
#include "scheduling/solve_schedule.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "parallel/cancel.hpp"
#include "scheduling/achieved_effect.hpp"
#include "scheduling/collateral.hpp"
#include "scheduling/greedy.hpp"
#include "scheduling/local_search.hpp"
#include "scheduling/optimizers.hpp"

namespace nv {
namespace {

constexpr const char* NOT_ON_NETWORK_SENSOR =
    "internal error: entered unreachable code: reconstruction invariant: a scheduled observation runs on a network "
    "sensor";

// Greedy and the optimizers return plain values without an error channel, so a stop during them
// shows only through this poll after the call. Without it, a result cut short could pass for a
// finished one.
std::expected<void, Error> stopped() {
  if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
  return {};
}

// The local-search stage: the baseline, rebuilt when a pass inserted anything. A budget that
// stops the passes is told in `notes`.
std::expected<SensorSchedule, Error> local_search_stage(const SolveInput& input, std::span<const ExpandedTask> tasks,
                                                        GreedyResult greedy, std::vector<std::string>& notes) {
  WorkingSchedule ws;
  ws.sensors = collect_network_sensors(*input.network);
  ws.hard_band_cutoff = input.options.hard_band_cutoff;
  // Two index spaces meet here: `order[k]` is the expanded-task index of table row k, and
  // `table_index_of` is its inverse. With order {2, 0, 1} the inverse is {1, 2, 0}, so greedy's
  // task 2 is row 0.
  const std::vector<std::size_t> order = task_table_order(tasks, ws.hard_band_cutoff);
  std::vector<std::size_t> table_index_of(tasks.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const ExpandedTask& t = tasks[order[k]];
    table_index_of[order[k]] = k;
    // The row points at the task inside `tasks` and does not copy it, so that list must stay alive
    // and unmoved while `ws` is in use.
    ws.tasks.push_back(
        WorkingTask{&t.task, t.task.effect_weight, t.request_index, t.index_in_request, t.task.priority});
  }
  std::map<std::string_view, std::size_t> sensor_index;
  for (std::size_t j = 0; j < ws.sensors.size(); ++j) sensor_index.try_emplace(ws.sensors[j].sensor->id, j);

  std::vector<std::uint8_t> placed(ws.tasks.size(), 0);
  for (std::size_t k = 0; k < greedy.schedule.scheduled_tasks.size(); ++k) {
    const ScheduledSensorTask& look = greedy.schedule.scheduled_tasks[k];
    const auto sensor = sensor_index.find(look.sensor.id);
    if (sensor == sensor_index.end()) return std::unexpected(Error::failure(NOT_ON_NETWORK_SENSOR));
    // Greedy names the task of each look: two tasks sharing a type, target and priority keep
    // their own allowlists and reasons.
    const std::size_t task = table_index_of[greedy.look_tasks[k]];
    placed[task] = 1;
    ws.placements.push_back(Placement{task, sensor->second, look.start, look.end});
  }
  // Reasons are stored by table row. Greedy's texts are copied first, so the default below fills
  // only the unplaced rows that have none.
  ws.reasons.assign(ws.tasks.size(), std::string());
  for (std::size_t k = 0; k < greedy.schedule.unscheduled_tasks.size(); ++k)
    ws.reasons[table_index_of[greedy.unscheduled_tasks[k]]] = greedy.schedule.unscheduled_tasks[k].reason;
  for (std::size_t t = 0; t < ws.tasks.size(); ++t) {
    if (!placed[t]) {
      ws.unplaced.push_back(t);
      if (ws.reasons[t].empty()) ws.reasons[t] = std::string(reason_text(ReasonCode::NoAccessWindow));
    }
  }
  // A row has access as soon as one sensor is allowed for the task, can make a look of its type at
  // the known range, and has at least one window to the target. A missing slant range counts as
  // 0.0.
  ws.has_access.assign(ws.tasks.size(), 0);
  for (std::size_t t = 0; t < ws.tasks.size(); ++t) {
    const SensorTask& task = *ws.tasks[t].task;
    for (const NetworkSensor& entry : ws.sensors) {
      if (!sensor_allowed(task, entry.sensor->id)) continue;
      const double range = input.slant_range(entry.sensor->id, task.target->id).value_or(0.0);
      if (!look_duration(task.task_type, *task.target, *entry.sensor, range)) continue;
      const AccessFillEntry* access = input.access_entry(entry.sensor->id, task.target->id);
      if (access == nullptr || access->windows.empty()) continue;
      ws.has_access[t] = 1;
      break;
    }
  }

  // One cache and one budget object serve the whole loop, so they are created outside it and
  // handed to each pass.
  CandidateCache cache;
  LocalSearchBudget budget{local_search_work_limit(ws.tasks.size(), ws.sensors.size())};
  bool any = false;
  for (std::uint32_t pass = 0; pass < input.options.local_search_pass_cap; ++pass) {
    const bool inserted = local_search_pass(ws, input, cache, budget);
    // The stop is tested before the budget and the insertion flag; otherwise an interrupted pass
    // could be taken for one that simply found nothing to insert.
    if (auto s = stopped(); !s) return std::unexpected(s.error());
    if (budget.reached()) {
      notes.push_back(fmt::format(
          "local search stopped in pass {} at its work budget of {} units ({} plus {} per task and sensor); {} "
          "unplaced soft tasks were not tried in that pass",
          pass + 1, budget.limit, LOCAL_SEARCH_WORK_FLOOR, LOCAL_SEARCH_WORK_PER_CELL, budget.untried));
      // A pass may have inserted tasks before its budget ran out. Those insertions still count, or
      // the greedy schedule would be returned without them.
      any = any || inserted;
      break;
    }
    if (!inserted) break;
    any = true;
  }
  if (!any) return std::move(greedy.schedule);

  // The sensor index travels with the look so the sort follows the network's sensor order instead
  // of comparing ids.
  struct Keyed {
    std::size_t sensor;
    ScheduledSensorTask look;
  };
  std::vector<Keyed> looks;
  looks.reserve(ws.placements.size());
  for (const Placement& p : ws.placements)
    looks.push_back(Keyed{p.sensor, make_look(*ws.tasks[p.task].task, ws.sensors[p.sensor], p.start, p.end)});
  // Looks with equal sensor and start keep their placement order. Pairs (1, 10), (0, 20), (0, 5)
  // of sensor and start come out as (0, 5), (0, 20), (1, 10).
  std::stable_sort(looks.begin(), looks.end(), [](const Keyed& a, const Keyed& b) {
    if (a.sensor != b.sensor) return a.sensor < b.sensor;
    return a.look.start < b.look.start;
  });
  SensorSchedule rebuilt;
  for (Keyed& k : looks) rebuilt.scheduled_tasks.push_back(std::move(k.look));
  for (std::size_t t : ws.unplaced)
    rebuilt.unscheduled_tasks.push_back(UnscheduledSensorTask{*ws.tasks[t].task, ws.reasons[t]});
  return rebuilt;
}

}  // namespace

std::expected<SolveOutput, Error> solve_schedule(const SolveInput& input) {
  // Each task keeps its request index r and its place k within that request. The list must not be
  // reordered after this loop, since later stages refer to tasks by position.
  std::vector<ExpandedTask> tasks;
  for (std::size_t r = 0; r < input.requests.size(); ++r) {
    if (parallel::stop_requested_at(r)) return std::unexpected(Error::failure("interrupted"));
    std::vector<SensorTask> expanded = input.requests[r].expand();
    for (std::size_t k = 0; k < expanded.size(); ++k) tasks.push_back(ExpandedTask{std::move(expanded[k]), r, k});
  }
  GreedyResult greedy = greedy_schedule(input, tasks);
  if (auto s = stopped(); !s) return std::unexpected(s.error());
  std::vector<std::string> notes;
  // This is read before `greedy` is moved into the local-search stage below.
  if (greedy.hard_band_cut_short)
    notes.push_back(fmt::format(
        "the exact hard-band search stopped at its budget of {} nodes and {} work units ({} plus {} per hard task "
        "and sensor, at most {}); the hard band was placed most urgent first",
        HARD_BAND_NODE_LIMIT, *greedy.hard_band_cut_short, HARD_BAND_WORK_FLOOR, HARD_BAND_WORK_PER_CELL,
        HARD_BAND_WORK_LIMIT));

  SensorSchedule baseline;
  // A pass cap of zero skips the stage, so greedy's schedule becomes the baseline without a
  // working table being built.
  if (input.options.local_search_pass_cap != 0) {
    auto searched = local_search_stage(input, tasks, std::move(greedy), notes);
    if (!searched) return std::unexpected(std::move(searched.error()));
    baseline = std::move(*searched);
  } else {
    baseline = std::move(greedy.schedule);
  }

  SensorSchedule chosen;
  switch (input.options.optimizer) {
    case SensorOptimizer::ConstraintProgramming: {
      // Stays empty unless the solver fills it through the pointer; a value is the work-unit count
      // shown in the note.
      std::optional<std::uint64_t> cut_short;
      chosen = solve_constraint_programming(input, tasks, baseline, &cut_short);
      if (cut_short)
        notes.push_back(fmt::format(
            "the constraint-programming search stopped at its budget of {} nodes or {} work units ({} plus {} per "
            "soft task and sensor); the best commitment order found was kept",
            BRANCH_AND_BOUND_NODE_LIMIT, *cut_short, BRANCH_AND_BOUND_WORK_FLOOR, BRANCH_AND_BOUND_WORK_PER_CELL));
      break;
    }
    case SensorOptimizer::EffectWeighted:
      chosen = run_effect_weighted(input, tasks, baseline);
      break;
    case SensorOptimizer::Greedy:
      chosen = std::move(baseline);
      break;
  }
  if (auto s = stopped(); !s) return std::unexpected(s.error());

  // Backfill runs before the collateral step so the looks it appends are counted there and in the
  // achieved effects.
  if (input.options.downtime_strategy) {
    auto merged = backfill_schedule(input, std::move(chosen.scheduled_tasks));
    if (!merged) return std::unexpected(std::move(merged.error()));
    chosen.scheduled_tasks = std::move(*merged);
  }

  SolveOutput output;
  auto collateral = find_collateral_collects(input, chosen.scheduled_tasks);
  if (!collateral) return std::unexpected(std::move(collateral.error()));
  output.collateral = std::move(*collateral);
  if (auto s = stopped(); !s) return std::unexpected(s.error());
  auto reports = build_achieved_effects(input, chosen.scheduled_tasks, output.collateral);
  if (!reports) return std::unexpected(std::move(reports.error()));
  output.schedule.achieved_effects = std::move(*reports);
  output.schedule.scheduled_tasks = std::move(chosen.scheduled_tasks);
  output.schedule.unscheduled_tasks = std::move(chosen.unscheduled_tasks);
  for (const NetworkSensor& entry : collect_network_sensors(*input.network))
    output.schedule.sensor_ids.push_back(entry.sensor->id);
  output.schedule.horizon = input.horizon;
  output.schedule.searches_cut_short = std::move(notes);
  return output;
}

}  // namespace nv
