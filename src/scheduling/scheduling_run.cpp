#include "scheduling/scheduling_run.hpp"

#include "scheduling/cadence.hpp"
#include "scheduling/feasibility.hpp"
#include "scheduling/solve_schedule.hpp"

namespace nv {
namespace {

std::vector<const Satellite*> request_targets(std::span<const SensorTaskRequest> requests) {
  std::vector<const Satellite*> targets;
  targets.reserve(requests.size());
  for (const SensorTaskRequest& request : requests) targets.push_back(request.satellite.get());
  return targets;
}

}  // namespace

std::vector<std::string> network_sensor_ids(const SensorNetwork& network) {
  std::vector<std::string> ids;
  for (const GroundStation& station : network.ground_stations)
    for (const Sensor& sensor : station.sensors) ids.push_back(sensor.id);
  for (const Satellite& observer : network.observer_satellites)
    for (const Sensor& sensor : observer.sensors) ids.push_back(sensor.id);
  return ids;
}

std::expected<SensorSchedule, Error> run_sensor_scheduling(const SensorNetwork& network,
                                                           const SensorSchedulingContext& context,
                                                           std::span<const SensorTaskRequest> requests,
                                                           const SensorSchedulingOptions& options) {
  auto lowered = expand_cadence(requests, context.start, context.end, options.hard_band_cutoff);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  SolveInput input;
  input.requests = std::move(*lowered);
  input.options = options;
  input.horizon = ScheduleHorizon{context.start, context.end};
  input.network = &network;
  input.ephemerides = &context.ephemerides_by_id;
  input.pairs.reserve(context.access_fill.size());
  for (const AccessFillEntry& entry : context.access_fill) {
    const std::uint32_t sensor = input.intern(entry.sensor_id);
    const std::uint32_t target = input.intern(entry.target_id);
    input.pairs.insert_or_assign((static_cast<std::uint64_t>(sensor) << 32) | target, &entry);
  }
  auto solved = solve_schedule(input);
  if (!solved) return std::unexpected(std::move(solved.error()));
  return std::move(solved->schedule);
}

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
  auto run = run_sensor_scheduling(network, *context, requests, options);
  if (!run) return std::unexpected(std::move(run.error()));
  return mark_unscheduled_failed_targets(std::move(*run), context->failed_target_ids);
}

std::expected<SensorSchedule, Error> schedule_with_context(const SensorNetwork& network,
                                                           const SensorSchedulingContext& context,
                                                           std::span<const SensorTaskRequest> requests,
                                                           const SensorSchedulingOptions& options) {
  if (context.sensor_ids != network_sensor_ids(network))
    return std::unexpected(Error::invalid_argument(
        "the scheduling context was prepared for a network with other sensors; prepare it with this network"));
  auto run = run_sensor_scheduling(network, context, requests, options);
  if (!run) return std::unexpected(std::move(run.error()));
  return mark_unscheduled_failed_targets(std::move(*run), context.failed_target_ids);
}

}  // namespace nv
