// One scheduling run and the scheduling entry points of a sensor network: lower the requests,
// build the solve input once from a prepared context, solve, and mark the tasks of targets that
// failed to propagate.
#pragma once

#include <expected>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "scheduling/effect_requests.hpp"
#include "scheduling/schedule_records.hpp"
#include "scheduling/scheduling_context.hpp"
#include "scheduling/sensor_task.hpp"

namespace nv {

// One run. The plain path solves once; the effect path (`effect_path`, with the effects'
// position-error samples) may solve a second time without the soft demand that other looks
// already credit, and keeps that residual schedule only when its effect objective is strictly
// greater. Fails on a lowered list over its budget (ValueError), a horizon or look that cannot
// be measured across time systems (ValueError), a broken pipeline invariant (RuntimeError) or a
// stop ("interrupted").
std::expected<SensorSchedule, Error> run_sensor_scheduling(const SensorNetwork& network,
                                                           const SensorSchedulingContext& context,
                                                           std::span<const SensorTaskRequest> requests,
                                                           const SensorSchedulingOptions& options,
                                                           const PositionErrorSampleTable* position_errors = nullptr,
                                                           bool effect_path = false);

// Every unscheduled entry whose target is in `failed_target_ids` gets "target ephemeris
// propagation failed".
SensorSchedule mark_unscheduled_failed_targets(SensorSchedule schedule, const std::set<std::string>& failed_target_ids);

// The network's sensor ids: ground stations' then observer satellites', in insertion order.
std::vector<std::string> network_sensor_ids(const SensorNetwork& network);

// The scheduling methods of a sensor network.
std::expected<SensorSchedulingContext, SchedulingContextError> prepare_scheduling_context(
    const SensorNetwork& network, std::span<const SensorTaskRequest> requests, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end);
std::expected<SensorSchedule, Error> schedule(const SensorNetwork& network, std::span<const SensorTaskRequest> requests,
                                              const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                              const SensorSchedulingOptions& options);
// Refuses (ValueError) a context prepared for a network with other sensor ids.
std::expected<SensorSchedule, Error> schedule_with_context(const SensorNetwork& network,
                                                           const SensorSchedulingContext& context,
                                                           std::span<const SensorTaskRequest> requests,
                                                           const SensorSchedulingOptions& options);

// The effect entry points: every effect validated (the first failure raised), then as
// `schedule` and `schedule_with_context` over the lowered effects on the effect path.
std::expected<SensorSchedule, Error> schedule_effects(const SensorNetwork& network,
                                                      std::span<const SDAEffectRequest> effects,
                                                      const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                      const SensorSchedulingOptions& options);
std::expected<SensorSchedule, Error> schedule_effects_with_context(const SensorNetwork& network,
                                                                   const SensorSchedulingContext& context,
                                                                   std::span<const SDAEffectRequest> effects,
                                                                   const SensorSchedulingOptions& options);

}  // namespace nv
