/*
 * Implements the comparisons between task types and the step from a request to the tasks the
 * scheduler places. Coverage asks whether one look can stand in for another demand and depends on
 * direction, while identity demands equal parameters. Expansion copies the request's settings onto
 * one task per remaining type.
 */
#include "scheduling/sensor_task.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "core/format.hpp"

namespace nv {

double span_seconds(const TimeSpan& span) { return span.in_seconds(); }

bool is_cadenced(const SensorTaskType& type) {
  const auto revisit = type.revisit_interval();
  return revisit.has_value() && span_seconds(*revisit) > 0.0;
}

bool task_type_covers(const SensorTaskType& look, const SensorTaskType& demand) {
  using T = SensorTaskType;
  // A dwell of 30 s covers one of 20 s but not one of 60 s. Sample and Resolve demands are covered
  // whatever their parameters.
  if (const auto* dwell = look.get_if<T::Dwell>()) {
    if (const auto* wanted = demand.get_if<T::Dwell>())
      return span_seconds(wanted->duration) <= span_seconds(dwell->duration);
    return demand.get_if<T::Sample>() != nullptr || demand.get_if<T::Resolve>() != nullptr;
  }
  if (look.get_if<T::Sample>() != nullptr)
    return demand.get_if<T::Sample>() != nullptr || demand.get_if<T::Resolve>() != nullptr;
  if (look.get_if<T::Resolve>() != nullptr) return demand.get_if<T::Resolve>() != nullptr;
  if (const auto* search = look.get_if<T::TimeSearch>()) {
    const auto* wanted = demand.get_if<T::TimeSearch>();
    return wanted != nullptr && wanted->window == search->window;
  }
  return look.get_if<T::GridSearch>() != nullptr && demand.get_if<T::GridSearch>() != nullptr;
}

bool task_types_identical(const SensorTaskType& a, const SensorTaskType& b) {
  using T = SensorTaskType;
  // Equal tags guarantee that the unchecked get_if on b below finds the same variant.
  if (a.tag() != b.tag()) return false;
  if (const auto* x = a.get_if<T::Resolve>())
    return std::bit_cast<std::uint64_t>(x->minimum_separation) ==
           std::bit_cast<std::uint64_t>(b.get_if<T::Resolve>()->minimum_separation);
  // Spans compare as their stored pairs, which the defaulted equality does.
  return a == b;
}

// An absorbed type is not expanded, so a request with no remaining types yields an empty list.
std::vector<SensorTask> SensorTaskRequest::expand() const {
  std::vector<SensorTask> tasks;
  tasks.reserve(task_types.size());
  for (const SensorTaskType& type : task_types) {
    tasks.push_back(SensorTask{satellite, type, priority, task_effect_weight(), occurrence_index, earliest_start,
                               allowed_sensors, source_request_index});
  }
  return tasks;
}

std::string finite_value_message(const char* name, double value) {
  return fmt::format("{} must be a finite value, got {}", name, format_display(value));
}

}  // namespace nv
