/*
 * Adds up the weights of a schedule and works out how busy its sensors are. The two utilisation
 * functions that take a provenance divide the seconds summed by busy_seconds by the length from
 * horizon_seconds, and the two without one add the goal and backfill fractions. They read the
 * looks through the pointers of a ScheduleView. An epoch difference that cannot be formed travels
 * up as the error of the result and is never counted as zero time.
 */
#include "scheduling/schedule_records.hpp"

namespace nv {

double AchievedEffect::requested_effect_weight() const {
  return request.effect_weight * static_cast<double>(request.requested_task_type_count());
}

double AchievedEffect::achieved_effect_weight() const {
  // The requested weight scaled by quality: a weight of 2 over 3 task types at quality 0.5 gives
  // 0.5 * 6 = 3.
  return achieved_quality * (request.effect_weight * static_cast<double>(request.requested_task_type_count()));
}

double schedule_total(const std::vector<ScheduledSensorTask>& looks) {
  // Adding to -0.0 leaves every value as it is, even -0.0, while a start of 0.0 would turn a lone
  // -0.0 into 0.0. An empty list therefore returns -0.0, which compares equal to zero.
  double total = -0.0;
  for (const ScheduledSensorTask& look : looks) total += look.task.effect_weight;
  return total;
}

double achieved_effect_objective(const std::vector<AchievedEffect>& effects) {
  double total = -0.0;
  for (const AchievedEffect& effect : effects) total += effect.achieved_effect_weight();
  return total;
}

std::expected<double, Error> look_span_seconds(const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  auto span = end.difference(start);
  if (!span) return std::unexpected(Error::invalid_argument(EpochSubtractionError(span.error()).what()));
  return span->in_seconds();
}

// The view points into schedule.scheduled_tasks, so the schedule must outlive it and that vector
// must not grow or shrink meanwhile.
ScheduleView ScheduleView::of(const SensorSchedule& schedule) {
  ScheduleView view;
  view.looks.reserve(schedule.scheduled_tasks.size());
  for (const ScheduledSensorTask& look : schedule.scheduled_tasks) view.looks.push_back(&look);
  view.sensor_count = schedule.sensor_ids.size();
  view.horizon = schedule.horizon;
  return view;
}

namespace {

std::expected<double, Error> horizon_seconds(const ScheduleView& schedule) {
  if (!schedule.horizon) return 0.0;
  auto span = look_span_seconds(schedule.horizon->first, schedule.horizon->second);
  if (!span) return span;
  // A reversed horizon counts as length zero, so callers need only one test before they divide.
  return *span > 0.0 ? *span : 0.0;
}

// A null sensor_id takes the looks of all sensors. Overlapping looks are each counted in full.
std::expected<double, Error> busy_seconds(const ScheduleView& schedule, const std::string_view* sensor_id,
                                          SensorTaskProvenance provenance) {
  double busy = 0.0;
  for (const ScheduledSensorTask* entry : schedule.looks) {
    const ScheduledSensorTask& look = *entry;
    if (look.provenance != provenance) continue;
    if (sensor_id != nullptr && look.sensor.id != *sensor_id) continue;
    auto span = look_span_seconds(look.start, look.end);
    if (!span) return span;
    busy += *span;
  }
  return busy;
}

}  // namespace

std::expected<double, Error> sensor_utilization_by_provenance(const ScheduleView& schedule, std::string_view sensor_id,
                                                              SensorTaskProvenance provenance) {
  auto horizon = horizon_seconds(schedule);
  if (!horizon) return horizon;
  // Leaves before the division, since a zero horizon would give infinity or NaN. Looks are then
  // not measured, so their epochs cannot raise an error either.
  if (!schedule.horizon || *horizon <= 0.0) return 0.0;
  auto busy = busy_seconds(schedule, &sensor_id, provenance);
  if (!busy) return busy;
  return *busy / *horizon;
}

std::expected<double, Error> sensor_utilization(const ScheduleView& schedule, std::string_view sensor_id) {
  auto goal = sensor_utilization_by_provenance(schedule, sensor_id, SensorTaskProvenance::Goal);
  if (!goal) return goal;
  auto backfill = sensor_utilization_by_provenance(schedule, sensor_id, SensorTaskProvenance::Backfill);
  if (!backfill) return backfill;
  return *goal + *backfill;
}

std::expected<double, Error> aggregate_utilization_by_provenance(const ScheduleView& schedule,
                                                                 SensorTaskProvenance provenance) {
  if (!schedule.horizon || schedule.sensor_count == 0) return 0.0;
  auto horizon = horizon_seconds(schedule);
  if (!horizon) return horizon;
  if (*horizon <= 0.0) return 0.0;
  auto busy = busy_seconds(schedule, nullptr, provenance);
  if (!busy) return busy;
  // The divisor is the time of all sensors together: 1800 busy seconds over a 3600 s horizon with
  // 2 sensors give 1800 / 7200 = 0.25.
  return *busy / (*horizon * static_cast<double>(schedule.sensor_count));
}

std::expected<double, Error> aggregate_utilization(const ScheduleView& schedule) {
  auto goal = aggregate_utilization_by_provenance(schedule, SensorTaskProvenance::Goal);
  if (!goal) return goal;
  auto backfill = aggregate_utilization_by_provenance(schedule, SensorTaskProvenance::Backfill);
  if (!backfill) return backfill;
  return *goal + *backfill;
}

}  // namespace nv
