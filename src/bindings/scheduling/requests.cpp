// `norvane.events.SensorTask`, `SensorTaskRequest` and `SensorSchedulingOptions`: the demand of
// a scheduling run and its knobs.
#include <cmath>

#include "bindings/bodies/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/scheduling/classes.hpp"
#include "bindings/time/classes.hpp"
#include "scheduling/effect_requests.hpp"

namespace nv::py {
namespace {

// The weight setters: a non-finite value is refused with the property's name and the field kept.
template <auto P>
struct SetFinite {
  // Points at the string literal given in the class definitions below, so nothing has to be freed.
  const char* name;
  // The owner type is deduced from the member pointer `P`, so one template serves the weights of
  // SensorTask and SensorTaskRequest and the mission value of SDAEffectRequest.
  std::expected<void, Error> operator()(typename detail::MemberOf<decltype(P)>::owner& self, double value) const {
    // Refuses NaN and both infinities before anything is written. Only finiteness is tested: 0 and
    // -2.5 are both stored.
    if (!std::isfinite(value)) return std::unexpected(Error::invalid_argument(finite_value_message(name, value)));
    self.*P = value;
    return {};
  }
};

}  // namespace
}  // namespace nv::py

// Only `effect_weight` has a setter here; the other properties are fixed once the task is made.
// The target sits behind a shared pointer to a const Satellite, and the getter clones it, so
// Python code that changes the satellite it reads does not change the task.
NV_PY_CLASS(nv::SensorTask, "SensorTask", "events") {
  return Class<SensorTask>(R"(One task type on one target: the unit the scheduler places.

A task built here has no allowlist, no occurrence, no earliest start and weight 1.0.

Attributes:
    target (Satellite): A copy of the target.
    task_type (SensorTaskType): The collection mechanics.
    priority (int): Numbered priority, 1 = highest.
    effect_weight (float): The value this look adds to the soft-band objective.
    occurrence_index (int | None): Zero-based cadence occurrence.
    earliest_start (ModifiedJulianDate | None): Epoch before which it may not be placed.)")
      .init({"target", "task_type", "priority"},
            [](const Satellite& target, const SensorTaskType& type, std::uint32_t priority) {
              // Starts from the struct's own defaults, which supply the weight, the occurrence and
              // the earliest start that the constructor does not take.
              SensorTask task;
              // The clone cuts the tie to the caller's Satellite: changing that object later
              // leaves the task as it was. Holding it by shared pointer lets copies of the task
              // refer to one target without cloning it again.
              task.target = std::make_shared<const Satellite>(target.clone());
              task.task_type = type;
              task.priority = priority;
              return task;
            })
      .getter(
          "target", [](const SensorTask& t) { return t.target->clone(); }, "A copy of the target satellite.")
      .getter<&SensorTask::task_type>("task_type", "The collection mechanics.")
      .getter<&SensorTask::priority>("priority", "Numbered priority, 1 = highest.")
      .getter<&SensorTask::effect_weight>("effect_weight", "The value this look adds to the soft-band objective.")
      .setter("effect_weight", SetFinite<&SensorTask::effect_weight>{"effect_weight"})
      .getter<&SensorTask::occurrence_index>("occurrence_index", "Zero-based cadence occurrence, or None.")
      .getter<&SensorTask::earliest_start>("earliest_start", "Epoch before which it may not be placed, or None.");
}

// The constructor takes only the demand itself: target, priority, mechanics and allowlist. The
// rest starts from the struct's defaults. As with SensorTask, the satellite is cloned on the way
// in and again on each read, and the weight setter refuses a non-finite value.
NV_PY_CLASS(nv::SensorTaskRequest, "SensorTaskRequest", "events") {
  return Class<SensorTaskRequest>(
             R"(What an operator asks for on one target: a priority and the collection mechanics wanted.

Attributes:
    satellite (Satellite): A copy of the target.
    priority (int): Numbered priority, 1 = highest; tasks at or below the options'
        ``hard_band_cutoff`` must be placed wherever a slot exists.
    task_types (list[SensorTaskType]): The collection mechanics, in request order.
    allowed_sensors (list[str] | None): Sensor ids that may serve the request; None for every
        sensor of the network, an empty list for none.
    effect_weight (float): The request's own value per look.
    task_effect_weight (float): The weight stamped on every task it expands into.
    absorbed_task_type (SensorTaskType | None): Demand served by another request's look.
    requested_task_type_count (int): The demand asked for.
    mission_effect (SDAMissionEffect | None): The effect the request was lowered from.)")
      .init({"satellite", "priority", "task_types", arg("allowed_sensors", none)},
            [](const Satellite& satellite, std::uint32_t priority, std::vector<SensorTaskType> types,
               std::optional<std::vector<std::string>> allowed) {
              SensorTaskRequest request;
              // The request owns a private clone, so edits to the satellite passed in do not reach
              // it or the tasks expanded from it.
              request.satellite = std::make_shared<const Satellite>(satellite.clone());
              request.priority = priority;
              // Order and duplicates are kept as given. Since `expand` makes one task per entry, a
              // list of three types gives three tasks, in that order, even if two entries are
              // equal.
              request.task_types = std::move(types);
              // Moving the whole optional keeps an absent list apart from an empty one. Merging
              // the two cases would turn "no sensor may serve this" into "every sensor may".
              request.allowed_sensors = std::move(allowed);
              return request;
            })
      .getter(
          "satellite", [](const SensorTaskRequest& r) { return r.satellite->clone(); },
          "A copy of the target satellite.")
      .getter<&SensorTaskRequest::priority>("priority", "Numbered priority, 1 = highest.")
      .getter<&SensorTaskRequest::task_types>("task_types", "The collection mechanics, in request order.")
      .field<&SensorTaskRequest::allowed_sensors>("allowed_sensors",
                                                  "Sensor ids that may serve the request, or None for every sensor.")
      .getter<&SensorTaskRequest::effect_weight>("effect_weight", "The request's own value per look.")
      .setter("effect_weight", SetFinite<&SensorTaskRequest::effect_weight>{"effect_weight"})
      .getter<&SensorTaskRequest::task_effect_weight>("task_effect_weight",
                                                      "effect_weight plus the absorbed donors' weight.")
      .getter<&SensorTaskRequest::absorbed_task_type>("absorbed_task_type",
                                                      "Demand served by another request's look, or None.")
      .getter<&SensorTaskRequest::requested_task_type_count>("requested_task_type_count",
                                                             "The number of task types asked for.")
      .getter<&SensorTaskRequest::mission_effect>("mission_effect", "The effect lowered into this request, or None.")
      .method<&SensorTaskRequest::expand>("expand", {}, R"(The tasks of this request, one per task type.

Returns:
    list[SensorTask]: In request order, sharing the target.)");
}

// Defaults come from two places. The three counts have theirs in the argument list, so a call
// without arguments gives cutoff 1, two passes and one chain. The enums and the revisit gap
// default to None there and fall back on the struct's own initial values, so those are stated only
// once, in the struct.
NV_PY_CLASS(nv::SensorSchedulingOptions, "SensorSchedulingOptions", "events") {
  return Class<SensorSchedulingOptions>(
             R"(The objective and search knobs of a scheduling run. No value is range-checked.

Attributes:
    hard_band_cutoff (int): Tasks with a priority at or below it must be placed if any slot
        exists.
    local_search_pass_cap (int): Most local-search passes; 0 turns local search off. The
        passes of a run share a work budget of 20,000,000 units plus 64 per task and sensor
        (a unit is about one slot search); a schedule whose search a budget stopped lists it
        in ``searches_cut_short``.
    slot_selection_heuristic (SensorSlotSelectionHeuristic): Earliest slot or least slew.
    optimizer (SensorOptimizer): The soft-band optimizer.
    downtime_strategy (SensorDowntimeStrategy | None): Backfill of idle time; None for none.
    minimum_revisit_gap (TimeSpan): Spacing between a backfill look and every look on the same
        sensor and target.
    effect_weighted_chains (int): Annealing chains of the effect-weighted optimizer (0 runs
        one; a run refuses more than 1024).)")
      .init({arg("hard_band_cutoff", std::uint32_t{1}), arg("local_search_pass_cap", std::uint32_t{2}),
             arg("slot_selection_heuristic", none), arg("optimizer", none), arg("downtime_strategy", none),
             arg("minimum_revisit_gap", none), arg("effect_weighted_chains", std::uint32_t{1})},
            [](std::uint32_t cutoff, std::uint32_t passes, std::optional<SensorSlotSelectionHeuristic> heuristic,
               std::optional<SensorOptimizer> optimizer, std::optional<SensorDowntimeStrategy> downtime,
               std::optional<TimeSpan> gap, std::uint32_t chains) {
              // Must be default-constructed, because the conditional assignments below leave a
              // member untouched when its argument is None.
              SensorSchedulingOptions options;
              // The bound is inclusive: with cutoff 1 a task of priority 1 is in the hard band and
              // one of priority 2 is not; with cutoff 3, priorities 1 to 3 all are.
              options.hard_band_cutoff = cutoff;
              options.local_search_pass_cap = passes;
              // None means "keep the struct's default" here, so the optional is read only when it
              // holds a value. The optimizer is treated the same way.
              if (heuristic) options.slot_selection_heuristic = *heuristic;
              if (optimizer) options.optimizer = *optimizer;
              // Assigned without a test, unlike its neighbours, because None is a real setting for
              // this option: no backfill. A test here would make an explicit None fall back on the
              // struct's initial value.
              options.downtime_strategy = downtime;
              // None keeps the default gap and is not a gap of zero; a caller who wants zero must
              // pass a zero TimeSpan.
              if (gap) options.minimum_revisit_gap = *gap;
              // Stored as given: 0 and counts above 1024 pass through here, and it is the run that
              // interprets or refuses them.
              options.effect_weighted_chains = chains;
              return options;
            })
      .field<&SensorSchedulingOptions::hard_band_cutoff>("hard_band_cutoff", "Largest priority of the hard band.")
      .field<&SensorSchedulingOptions::local_search_pass_cap>("local_search_pass_cap", "Most local-search passes.")
      .field<&SensorSchedulingOptions::slot_selection_heuristic>("slot_selection_heuristic",
                                                                 "How a task's sensor and slot are chosen.")
      .field<&SensorSchedulingOptions::optimizer>("optimizer", "The soft-band optimizer.")
      .field<&SensorSchedulingOptions::downtime_strategy>("downtime_strategy", "Backfill of idle time, or None.")
      .field<&SensorSchedulingOptions::minimum_revisit_gap>("minimum_revisit_gap",
                                                            "Spacing of backfill looks on one sensor and target.")
      .field<&SensorSchedulingOptions::effect_weighted_chains>("effect_weighted_chains",
                                                               "Annealing chains of the effect-weighted optimizer.");
}

// The constructor returns an expected value, so a request that fails validation reaches Python as
// an error and never as an object. Priority and effect have no setters afterwards. The mission
// value has one, and it tests only that the number is finite, which is less than the constructor
// asks.
NV_PY_CLASS(nv::SDAEffectRequest, "SDAEffectRequest", "events") {
  return Class<SDAEffectRequest>(
             R"(A mission effect wanted on one target: the goal, a priority and its value per look.

The request is validated when it is made: the mission value must be finite and not negative,
the priority at least 1, and the effect's goal in its domain. Scheduling it through
``SensorNetwork.schedule_effects`` validates it again.

Attributes:
    satellite (Satellite): A copy of the target.
    priority (int): Numbered priority, 1 = highest.
    effect (SDAMissionEffect): The effect with its goal.
    mission_value (float): The per-look weight of the effect in the soft-band objective.)")
      .init({"satellite", "priority", "effect", arg("mission_value", 1.0)},
            [](const Satellite& satellite, std::uint32_t priority, const SDAMissionEffect& effect,
               double mission_value) -> std::expected<SDAEffectRequest, Error> {
              // The fields are filled first because the validator takes a complete request, not
              // separate arguments.
              SDAEffectRequest request;
              // Cloned so that the request keeps the target as it was at construction, whatever
              // the caller does with the original.
              request.satellite = std::make_shared<const Satellite>(satellite.clone());
              request.priority = priority;
              request.effect = effect;
              request.mission_value = mission_value;
              // Runs last, once all four members are set. On failure the half-used request and its
              // cloned satellite are destroyed on return, and only the error is moved out.
              if (auto ok = validate_effect_request(request); !ok) return std::unexpected(std::move(ok.error()));
              return request;
            })
      .getter(
          "satellite", [](const SDAEffectRequest& r) { return r.satellite->clone(); },
          "A copy of the target satellite.")
      .getter<&SDAEffectRequest::priority>("priority", "Numbered priority, 1 = highest.")
      .getter<&SDAEffectRequest::effect>("effect", "The effect with its goal.")
      .getter<&SDAEffectRequest::mission_value>("mission_value", "The per-look weight of the effect.")
      .setter("mission_value", SetFinite<&SDAEffectRequest::mission_value>{"mission_value"})
      .method(
          "deconstruct", {"start", "end"},
          [](const SDAEffectRequest& r, const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
            // Works on the request as it stands now, so a mission value assigned after
            // construction is the one lowered. The request is taken by const reference and stays
            // unchanged; the result is a separate object. Start and end are passed on in the order
            // given, with no comparison here.
            return deconstruct_effect_request(r, start, end);
          },
          R"(The task request this effect lowers to over a horizon, without validation.

Args:
    start (ModifiedJulianDate): The horizon start.
    end (ModifiedJulianDate): The horizon end.

Returns:
    SensorTaskRequest: The recipe-level request (a Custody target's revisit interval follows
        its covariance growth over the horizon).

Raises:
    ValueError: When the horizon spans time systems whose conversion tables are not loaded.)");
}
