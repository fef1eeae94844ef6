/*
 * Turns sensor task requests or effect requests into a schedule. Requests are expanded over their
 * cadence, passed through the same-target merge and solved against the access records of a
 * prepared context. Plain requests stop after one solve, while effect requests go on to a pass
 * that may drop soft demand and solve again. The scheduling entry points either prepare the
 * context or check one they are given, and finish by rewriting the reason of unscheduled tasks
 * whose target failed to propagate. The solve input borrows the network and the context by
 * pointer, so both must outlive the run.
 */
#include "scheduling/scheduling_run.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "scheduling/achieved_effect.hpp"
#include "scheduling/cadence.hpp"
#include "scheduling/feasibility.hpp"
#include "scheduling/optimizers.hpp"
#include "scheduling/same_target_merge.hpp"
#include "scheduling/solve_schedule.hpp"

namespace nv {
namespace {

// One raw pointer per request, in request order and with repeated targets kept. The requests own
// the satellites, so they must outlive the returned list.
std::vector<const Satellite*> request_targets(std::span<const SensorTaskRequest> requests) {
  std::vector<const Satellite*> targets;
  targets.reserve(requests.size());
  for (const SensorTaskRequest& request : requests) targets.push_back(request.satellite.get());
  return targets;
}

}  // namespace

// The context checks compare this list whole with the one stored in the context, so order counts:
// the same sensors listed in another order are refused too.
std::vector<std::string> network_sensor_ids(const SensorNetwork& network) {
  std::vector<std::string> ids;
  for (const GroundStation& station : network.ground_stations)
    for (const Sensor& sensor : station.sensors) ids.push_back(sensor.id);
  for (const Satellite& observer : network.observer_satellites)
    for (const Sensor& sensor : observer.sensors) ids.push_back(sensor.id);
  return ids;
}

namespace {

// The credit-and-residual pass of the effect path: soft effect demand that another look already
// credits is pruned, donors no look credits are given back their demand, and the residual input
// is solved once. The first schedule stays unless every pruned demand is still credited in the
// residual schedule and its effect objective is strictly greater.
std::expected<SensorSchedule, Error> credit_and_residual(SolveInput& input, SolveOutput first) {
  // This is a reference to the input's own list, not a copy. While the second solve runs it names
  // the residual requests, and it names the original ones again only after they are put back.
  const std::vector<SensorTaskRequest>& requests = input.requests;
  const std::uint32_t cutoff = input.options.hard_band_cutoff;
  // Only a request with exactly one task type qualifies, which lets the pruning below take
  // task_types.front() without a check. With a cutoff of 1, priority 1 is hard and priority 2 is
  // soft.
  const auto soft_demand = [&](const SensorTaskRequest& r) {
    return r.mission_effect && r.task_types.size() == 1 && r.priority > cutoff;
  };
  const bool any_donor = std::any_of(requests.begin(), requests.end(),
                                     [](const SensorTaskRequest& r) { return r.absorbed_task_type.has_value(); });
  const bool any_soft = std::any_of(requests.begin(), requests.end(), soft_demand);
  if (!any_donor && !any_soft) return std::move(first.schedule);

  const std::vector<ScheduledSensorTask>& looks = first.schedule.scheduled_tasks;
  // The request each goal look was placed for.
  constexpr std::size_t NO_OWNER = static_cast<std::size_t>(-1);
  // Looks that no request claims keep NO_OWNER. They can still give credit, but there is no
  // request to protect or prune on their account.
  std::vector<std::size_t> owner(looks.size(), NO_OWNER);
  {
    LookIndex index = build_look_index(input.options.downtime_strategy, looks);
    for (std::size_t r = 0; r < requests.size(); ++r) {
      for (const SensorTaskType& type : requests[r].task_types) {
        const SensorTaskRequest& q = requests[r];
        // The weight is the same sum that expand() stamps on a task, absorbed weight included.
        const SensorTask probe{q.satellite,        type,         q.priority,   q.task_effect_weight(),
                               q.occurrence_index, std::nullopt, std::nullopt, q.source_request_index};
        const auto queue = index.find(LookIdentity::of(probe));
        // This task type got no look in the first schedule, or earlier requests have already
        // claimed all the matching ones.
        if (queue == index.end() || queue->second.empty()) continue;
        owner[queue->second.front()] = r;
        // Taking the look off its queue gives it to one request only. If two requests share an
        // identity whose queue holds looks 4 and 9, the first request owns 4 and the second owns
        // 9.
        queue->second.pop_front();
      }
    }
  }
  // The keys are views into target ids held by the first schedule's looks, so that schedule may be
  // moved out only on return.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_target;
  for (std::size_t k = 0; k < looks.size(); ++k) by_target[looks[k].task.target->id].push_back(k);
  // The two lookups below return references, so a target without looks needs an empty list that
  // outlives the call.
  static const std::vector<std::size_t> NONE;
  const auto same_target = [&](const SensorTaskRequest& r) -> const std::vector<std::size_t>& {
    const auto found = by_target.find(r.satellite->id);
    return found == by_target.end() ? NONE : found->second;
  };
  const auto collateral_of = [&](const SensorTaskRequest& r) -> const std::vector<std::size_t>& {
    const auto found = first.collateral.find(r.satellite->id);
    return found == first.collateral.end() ? NONE : found->second;
  };

  // A request is protected once its own look has credited some other demand. Pruning it afterwards
  // could take away the very look that the credit rests on.
  std::vector<std::uint8_t> protected_(requests.size(), 0);
  std::vector<std::uint8_t> pruned(requests.size(), 0);
  // Credits already granted, grouped by source request, so that a later search for the same source
  // is given the earlier ones.
  std::unordered_map<std::uint32_t, std::vector<Credit>> source_credits;
  std::vector<std::size_t> uncredited;
  const auto credits_of = [&](const SensorTaskRequest& r) -> std::span<const Credit> {
    if (!r.source_request_index) return {};
    const auto found = source_credits.find(*r.source_request_index);
    if (found == source_credits.end()) return {};
    return found->second;
  };
  // The first part of a credit is a look index, which leads through the owner table to the request
  // to protect.
  const auto record = [&](const SensorTaskRequest& r, const Credit& credit) {
    if (owner[credit.first] != NO_OWNER) protected_[owner[credit.first]] = 1;
    if (r.source_request_index) source_credits[*r.source_request_index].push_back(credit);
  };

  // Donors go before the soft demand so that the looks crediting them are protected before any
  // pruning starts.
  for (std::size_t d = 0; d < requests.size(); ++d) {
    const SensorTaskRequest& donor = requests[d];
    if (!donor.absorbed_task_type) continue;
    const auto credit = find_credit(donor, *donor.absorbed_task_type, same_target(donor), collateral_of(donor), looks,
                                    {}, credits_of(donor));
    if (!credit) {
      // A donor goes on the give-back list only if its host is known, because the host's weight
      // has to be reduced with it.
      if (donor.absorbed_into) uncredited.push_back(d);
      continue;
    }
    record(donor, *credit);
  }

  // Visiting the highest priority numbers first lets less important demand be dropped in favour of
  // looks placed for more important demand. Priorities 2, 5, 5 are visited as 5, 5, 2, with the
  // two fives in request order.
  if (any_soft) {
    std::vector<std::size_t> soft;
    for (std::size_t r = 0; r < requests.size(); ++r)
      if (soft_demand(requests[r])) soft.push_back(r);
    // Least important first.
    std::stable_sort(soft.begin(), soft.end(),
                     [&](std::size_t a, std::size_t b) { return requests[a].priority > requests[b].priority; });
    // A pruned request will not be in the residual solve, so its look cannot be counted on there.
    // If look 3 was placed for a request pruned a moment ago, it may not credit the next demand.
    const auto without_pruned_owners = [&](const std::vector<std::size_t>& list) {
      std::vector<std::size_t> kept;
      kept.reserve(list.size());
      for (std::size_t k : list)
        if (owner[k] == NO_OWNER || !pruned[owner[k]]) kept.push_back(k);
      return kept;
    };
    for (std::size_t r : soft) {
      // This has to be tested at each visit rather than when the list is built, since every credit
      // recorded in this loop can protect a request further on.
      if (protected_[r]) continue;
      const SensorTaskRequest& demand = requests[r];
      const std::vector<std::size_t> same = without_pruned_owners(same_target(demand));
      const std::vector<std::size_t> caught = without_pruned_owners(collateral_of(demand));
      const auto credit = find_credit(demand, demand.task_types.front(), same, caught, looks, {}, credits_of(demand));
      if (!credit) continue;
      pruned[r] = 1;
      record(demand, *credit);
    }
  }

  const bool any_pruned = std::any_of(pruned.begin(), pruned.end(), [](std::uint8_t p) { return p != 0; });
  // With nothing pruned and nothing to give back, the residual input would equal the first one, so
  // a second solve is skipped.
  if (!any_pruned && uncredited.empty()) return std::move(first.schedule);

  // Requests are emptied below but never removed or reordered. Index r therefore means the same
  // request in the pruned flags, the residual list and the achieved effects, and the absorbed_into
  // positions stay valid.
  std::vector<SensorTaskRequest> residual = requests;
  // The donor gets its task type back and stops being a donor, while the host gives up the weight
  // it carried for it. A host with 3.0 absorbed that returns a donor of 2.0 keeps 1.0. The floor
  // at zero stops rounding from leaving a negative weight.
  for (std::size_t d : uncredited) {
    SensorTaskRequest& donor = residual[d];
    const std::uint32_t host = *donor.absorbed_into;
    donor.task_types.push_back(*donor.absorbed_task_type);
    donor.absorbed_task_type.reset();
    donor.absorbed_into.reset();
    residual[host].absorbed_effect_weight = std::max(residual[host].absorbed_effect_weight - donor.effect_weight, 0.0);
  }
  std::vector<SensorTask> pruned_tasks;
  for (std::size_t r = 0; r < residual.size(); ++r) {
    if (!pruned[r]) continue;
    // The tasks must be taken before the types are cleared, since expand() reads them. Running
    // after the give-back, it also stamps the updated weights.
    for (SensorTask& task : residual[r].expand()) pruned_tasks.push_back(std::move(task));
    // Moving the type to the absorbed slot means the request expands to no task yet still counts
    // as asked for: one type plus none absorbed before, none plus one after.
    residual[r].absorbed_task_type = residual[r].task_types.front();
    residual[r].task_types.clear();
  }

  // The residual solve reads the same input with its own request list; the first schedule's
  // requests are put back whatever happens.
  std::vector<SensorTaskRequest> kept = std::move(input.requests);
  input.requests = std::move(residual);
  // The result is examined only after the original requests are back in place, so a failed solve
  // leaves the input restored as well. Its error is returned, with no fallback to the first
  // schedule.
  auto second = solve_schedule(input);
  input.requests = std::move(kept);
  if (!second) return std::unexpected(std::move(second.error()));
  SensorSchedule& alternative = second->schedule;

  for (std::size_t r = 0; r < pruned.size(); ++r)
    if (pruned[r] && alternative.achieved_effects[r].contributing_tasks.empty()) return std::move(first.schedule);
  // Written as a negated comparison so that a tie, or an objective that is not a number, keeps the
  // first schedule.
  if (!(achieved_effect_objective(alternative.achieved_effects) >
        achieved_effect_objective(first.schedule.achieved_effects)))
    return std::move(first.schedule);
  // The residual solve never saw the pruned tasks, so they are added here as unscheduled with
  // their own reason. Without this they would be missing from the result.
  const std::string covered(reason_text(ReasonCode::CoveredByCredits));
  for (SensorTask& task : pruned_tasks)
    alternative.unscheduled_tasks.push_back(UnscheduledSensorTask{std::move(task), covered});
  return std::move(alternative);
}

// Stops at the first invalid effect in list order; an empty list passes.
std::expected<void, Error> validate_all(std::span<const SDAEffectRequest> effects) {
  for (const SDAEffectRequest& effect : effects)
    if (auto ok = validate_effect_request(effect); !ok) return ok;
  return {};
}

}  // namespace

std::expected<SensorSchedule, Error> run_sensor_scheduling(
    const SensorNetwork& network, const SensorSchedulingContext& context, std::span<const SensorTaskRequest> requests,
    const SensorSchedulingOptions& options, const PositionErrorSampleTable* position_errors, bool effect_path) {
  // Options that cannot be run are refused before any request is expanded.
  if (auto refusal = chain_count_refusal(options)) return std::unexpected(std::move(*refusal));
  auto lowered = expand_cadence(requests, context.start, context.end, options.hard_band_cutoff);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  // The credit pass uses absorbed_into as a position in this list, so nothing may reorder the list
  // from here on.
  merge_same_target(*lowered);
  SolveInput input;
  input.requests = std::move(*lowered);
  input.options = options;
  input.horizon = ScheduleHorizon{context.start, context.end};
  input.network = &network;
  input.ephemerides = &context.ephemerides_by_id;
  input.position_errors = effect_path ? position_errors : nullptr;
  input.pairs.reserve(context.access_fill.size());
  // Sensors and targets share one index space. If the first entry gives its sensor 0 and its
  // target 1, their key is 0 shifted left by 32 bits, or 1, which is 1. The layout must match
  // pair_key, which the lookups use. A repeated pair keeps its last entry.
  for (const AccessFillEntry& entry : context.access_fill) {
    const std::uint32_t sensor = input.intern(entry.sensor_id);
    const std::uint32_t target = input.intern(entry.target_id);
    input.pairs.insert_or_assign((static_cast<std::uint64_t>(sensor) << 32) | target, &entry);
  }
  auto solved = solve_schedule(input);
  if (!solved) return std::unexpected(std::move(solved.error()));
  if (!effect_path) return std::move(solved->schedule);
  return credit_and_residual(input, std::move(*solved));
}

// Replaces whatever reason the solver gave. Scheduled tasks are left alone.
SensorSchedule mark_unscheduled_failed_targets(SensorSchedule schedule,
                                               const std::set<std::string>& failed_target_ids) {
  if (failed_target_ids.empty()) return schedule;
  for (UnscheduledSensorTask& entry : schedule.unscheduled_tasks) {
    if (failed_target_ids.contains(entry.task.target->id))
      entry.reason = std::string(reason_text(ReasonCode::TargetPropagationFailed));
  }
  return schedule;
}

std::expected<SensorSchedulingContext, SchedulingContextError> prepare_scheduling_context(
    const SensorNetwork& network, std::span<const SensorTaskRequest> requests, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end) {
  const std::vector<const Satellite*> targets = request_targets(requests);
  return build_scheduling_context(network, targets, start, end);
}

std::expected<SensorSchedule, Error> schedule(const SensorNetwork& network, std::span<const SensorTaskRequest> requests,
                                              const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                              const SensorSchedulingOptions& options) {
  auto context = prepare_scheduling_context(network, requests, start, end);
  // Every failure of the preparation is the request's, as from `prepare_scheduling_context`.
  if (!context) return std::unexpected(Error::from(context.error()).with_kind(Error::Kind::InvalidArgument));
  // The default arguments select the plain path: one solve and no position-error samples.
  auto run = run_sensor_scheduling(network, *context, requests, options);
  if (!run) return std::unexpected(std::move(run.error()));
  return mark_unscheduled_failed_targets(std::move(*run), context->failed_target_ids);
}

std::expected<SensorSchedule, Error> schedule_with_context(const SensorNetwork& network,
                                                           const SensorSchedulingContext& context,
                                                           std::span<const SensorTaskRequest> requests,
                                                           const SensorSchedulingOptions& options) {
  // Access records are looked up by sensor id, so a context built for other sensors would not
  // describe this network. The horizon comes from the context as well.
  if (context.sensor_ids != network_sensor_ids(network))
    return std::unexpected(Error::invalid_argument(
        "the scheduling context was prepared for a network with other sensors; prepare it with this network"));
  auto run = run_sensor_scheduling(network, context, requests, options);
  if (!run) return std::unexpected(std::move(run.error()));
  return mark_unscheduled_failed_targets(std::move(*run), context.failed_target_ids);
}

std::expected<SensorSchedule, Error> schedule_effects(const SensorNetwork& network,
                                                      std::span<const SDAEffectRequest> effects,
                                                      const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                      const SensorSchedulingOptions& options) {
  if (auto ok = validate_all(effects); !ok) return std::unexpected(std::move(ok.error()));
  // The horizon is checked before lowering because the expansion already works from start and end.
  if (auto checked = check_scheduling_horizon(start, end); !checked)
    return std::unexpected(Error::from(checked.error()).with_kind(Error::Kind::InvalidArgument));
  auto lowered = expand_effect_requests(effects, start, end);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  // The targets are known only once the effects are lowered, so the context is prepared from the
  // lowered requests. These must stay alive through the run, which is given a pointer to their
  // samples.
  auto context = prepare_scheduling_context(network, lowered->requests, start, end);
  if (!context) return std::unexpected(Error::from(context.error()).with_kind(Error::Kind::InvalidArgument));
  auto run = run_sensor_scheduling(network, *context, lowered->requests, options, &lowered->samples, true);
  if (!run) return std::unexpected(std::move(run.error()));
  return mark_unscheduled_failed_targets(std::move(*run), context->failed_target_ids);
}

std::expected<SensorSchedule, Error> schedule_effects_with_context(const SensorNetwork& network,
                                                                   const SensorSchedulingContext& context,
                                                                   std::span<const SDAEffectRequest> effects,
                                                                   const SensorSchedulingOptions& options) {
  if (auto ok = validate_all(effects); !ok) return std::unexpected(std::move(ok.error()));
  if (context.sensor_ids != network_sensor_ids(network))
    return std::unexpected(Error::invalid_argument(
        "the scheduling context was prepared for a network with other sensors; prepare it with this network"));
  // Lowering uses the context's own start and end, so the requests and the access records cover
  // the same horizon.
  auto lowered = expand_effect_requests(effects, context.start, context.end);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  auto run = run_sensor_scheduling(network, context, lowered->requests, options, &lowered->samples, true);
  if (!run) return std::unexpected(std::move(run.error()));
  return mark_unscheduled_failed_targets(std::move(*run), context.failed_target_ids);
}

}  // namespace nv
