// What a scheduling run returns: the committed looks, the tasks left unplaced with the reason
// why, one requested-versus-achieved report per lowered request, the network's sensor ids and
// the horizon, with the totals and utilisations read from them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bodies/sensor_network/sensor_platform.hpp"
#include "enums/estimation_options.hpp"
#include "enums/model_options.hpp"
#include "scheduling/sensor_task.hpp"
#include "core/error.hpp"
#include "sensors/sensor.hpp"

namespace nv {

struct ScheduledSensorTask {
  Sensor sensor;
  SensorTask task;
  SensorPlatform platform;
  ModifiedJulianDate start;
  ModifiedJulianDate end;
  SensorTaskProvenance provenance = SensorTaskProvenance::Goal;
};

struct UnscheduledSensorTask {
  SensorTask task;
  std::string reason;
};

struct AchievedEffect {
  SensorTaskRequest request;
  std::vector<ScheduledSensorTask> contributing_tasks;
  std::vector<CreditKind> credit_kinds;  // one per contributing look
  double achieved_quality = 0.0;
  bool satisfied = false;

  double requested_effect_weight() const;
  double achieved_effect_weight() const;
};

using ScheduleHorizon = std::pair<ModifiedJulianDate, ModifiedJulianDate>;

struct SensorSchedule {
  std::vector<ScheduledSensorTask> scheduled_tasks;
  std::vector<UnscheduledSensorTask> unscheduled_tasks;
  std::vector<AchievedEffect> achieved_effects;
  std::vector<std::string> sensor_ids;
  std::optional<ScheduleHorizon> horizon;
  // One text per search of the run that a work budget stopped before it finished (the
  // schedule is then the best that search had reached); empty when every search ran to its end.
  std::vector<std::string> searches_cut_short;
};

// The sum of the served weights of the committed looks, in list order, from -0.0.
double schedule_total(const std::vector<ScheduledSensorTask>& looks);
// Over the reports in order, (effect_weight x requested look count) x quality, from -0.0.
double achieved_effect_objective(const std::vector<AchievedEffect>& effects);

// Length of (start, end) in seconds: end minus start with start converted into end's system.
// Fails with the epoch subtraction's text when that conversion fails.
std::expected<double, Error> look_span_seconds(const ModifiedJulianDate& start, const ModifiedJulianDate& end);

// What the utilisation reads of a schedule: its looks, its sensor count and its horizon (the
// Python schedule holds its looks as shared objects and hands their values in).
struct ScheduleView {
  std::vector<const ScheduledSensorTask*> looks;
  std::size_t sensor_count = 0;
  std::optional<ScheduleHorizon> horizon;

  static ScheduleView of(const SensorSchedule& schedule);
};

// Busy fraction of one sensor over the horizon (0 without a horizon or with a horizon of no
// length); a look ending before its start counts negatively.
std::expected<double, Error> sensor_utilization_by_provenance(const ScheduleView& schedule, std::string_view sensor_id,
                                                              SensorTaskProvenance provenance);
std::expected<double, Error> sensor_utilization(const ScheduleView& schedule, std::string_view sensor_id);
// Busy fraction of the whole fleet (0 also without sensor ids).
std::expected<double, Error> aggregate_utilization_by_provenance(const ScheduleView& schedule,
                                                                 SensorTaskProvenance provenance);
std::expected<double, Error> aggregate_utilization(const ScheduleView& schedule);

}  // namespace nv
