// The scheduling classes of `norvane.events` (requests, options, schedules) and
// `norvane.bodies.SensorSchedulingContext`, for the bindings that take or return them.
#pragma once

#include <optional>
#include <vector>

#include "bindings/core/class.hpp"
#include "bindings/core/instance.hpp"
#include "scheduling/effect_requests.hpp"
#include "scheduling/schedule_records.hpp"
#include "scheduling/scheduling_context.hpp"
#include "scheduling/sensor_task.hpp"

namespace nv::py {

// The Python schedule: its looks and unplaced tasks are shared Python objects, so every read of
// the lists and every `with_*` copy hands out the same objects.
struct PythonSensorSchedule {
  std::vector<Ref> scheduled_tasks;
  std::vector<Ref> unscheduled_tasks;
  std::vector<AchievedEffect> achieved_effects;
  std::vector<std::string> sensor_ids;
  std::optional<ScheduleHorizon> horizon;
  std::vector<std::string> searches_cut_short;
};

// Moves a native schedule into Python objects (the interpreter lock held).
std::expected<PythonSensorSchedule, PythonError> into_python_schedule(SensorSchedule schedule);

}  // namespace nv::py

NV_PY_DECLARE_CLASS(nv::SensorTask)
NV_PY_DECLARE_CLASS(nv::SensorTaskRequest)
NV_PY_DECLARE_CLASS(nv::SDAEffectRequest)
NV_PY_DECLARE_CLASS(nv::SensorSchedulingOptions)
NV_PY_DECLARE_CLASS(nv::ScheduledSensorTask)
NV_PY_DECLARE_CLASS(nv::UnscheduledSensorTask)
NV_PY_DECLARE_CLASS(nv::AchievedEffect)
NV_PY_DECLARE_CLASS(nv::py::PythonSensorSchedule)
NV_PY_DECLARE_CLASS(nv::SensorSchedulingContext)
