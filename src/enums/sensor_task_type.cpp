/*
 * Reads parameters back out of a tasking request and derives a copy with another revisit cadence.
 * The getters probe the variant and give nullopt for members without the parameter.
 */
#include "enums/sensor_task_type.hpp"

namespace nv {

std::expected<SensorTaskType, OptionError> SensorTaskType::with_revisit_interval(
    std::optional<TimeSpan> revisit_interval) const {
  if (get_if<Sample>() != nullptr) return SensorTaskType(Sample{revisit_interval});
  // Dwell keeps its duration and swaps only the cadence; passing nullopt clears an earlier one.
  if (const auto* dwell = get_if<Dwell>()) return SensorTaskType(Dwell{dwell->duration, revisit_interval});
  return std::unexpected(OptionError{"revisit_interval applies only to Sample and Dwell task types"});
}

std::optional<TimeSpan> SensorTaskType::duration() const {
  if (const auto* dwell = get_if<Dwell>()) return dwell->duration;
  return std::nullopt;
}

std::optional<TimeSpan> SensorTaskType::window() const {
  if (const auto* search = get_if<TimeSearch>()) return search->window;
  return std::nullopt;
}

std::optional<TimeSpan> SensorTaskType::revisit_interval() const {
  // Empty here can also mean a Sample without a cadence, so nullopt alone does not identify the
  // member.
  if (const auto* sample = get_if<Sample>()) return sample->revisit_interval;
  if (const auto* dwell = get_if<Dwell>()) return dwell->revisit_interval;
  return std::nullopt;
}

std::optional<double> SensorTaskType::minimum_separation() const {
  if (const auto* resolve = get_if<Resolve>()) return resolve->minimum_separation;
  return std::nullopt;
}

}  // namespace nv
