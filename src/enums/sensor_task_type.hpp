// The kind of observation a tasking request asks a sensor to make on a target. No value is
// validated here: zero or negative durations, windows and intervals and any separation are
// stored unchanged, and the scheduler reports infeasible ones as unscheduled with a reason.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "enums/option_error.hpp"
#include "enums/tagged_option.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

namespace sensor_task_type {
// A short tracklet on a known object; an optional revisit cadence.
struct Sample {
  static constexpr std::string_view name = "Sample";
  std::optional<TimeSpan> revisit_interval;
  friend bool operator==(const Sample&, const Sample&) = default;
};
// A sustained look of `duration`; an optional revisit cadence.
struct Dwell {
  static constexpr std::string_view name = "Dwell";
  TimeSpan duration;
  std::optional<TimeSpan> revisit_interval;
  friend bool operator==(const Dwell&, const Dwell&) = default;
};
// An along-track search of plus or minus `window` around a predicted pass.
struct TimeSearch {
  static constexpr std::string_view name = "TimeSearch";
  TimeSpan window;
  friend bool operator==(const TimeSearch&, const TimeSearch&) = default;
};
// An angular raster of the target's position covariance.
struct GridSearch {
  static constexpr std::string_view name = "GridSearch";
  friend bool operator==(const GridSearch&, const GridSearch&) = default;
};
// A short dwell separating two closely spaced objects; the physical pair separation [km].
struct Resolve {
  static constexpr std::string_view name = "Resolve";
  double minimum_separation;
  friend bool operator==(const Resolve&, const Resolve&) = default;
};
}  // namespace sensor_task_type

class SensorTaskType
    : public TaggedOption<sensor_task_type::Sample, sensor_task_type::Dwell, sensor_task_type::TimeSearch,
                          sensor_task_type::GridSearch, sensor_task_type::Resolve> {
 public:
  using Sample = sensor_task_type::Sample;
  using Dwell = sensor_task_type::Dwell;
  using TimeSearch = sensor_task_type::TimeSearch;
  using GridSearch = sensor_task_type::GridSearch;
  using Resolve = sensor_task_type::Resolve;

  static SensorTaskType sample() { return SensorTaskType(Sample{}); }
  static SensorTaskType dwell(TimeSpan duration, std::optional<TimeSpan> revisit_interval = std::nullopt) {
    return SensorTaskType(Dwell{duration, revisit_interval});
  }
  static SensorTaskType time_search(TimeSpan window) { return SensorTaskType(TimeSearch{window}); }
  static SensorTaskType grid_search() { return SensorTaskType(GridSearch{}); }
  static SensorTaskType resolve(double minimum_separation) { return SensorTaskType(Resolve{minimum_separation}); }

  // The same Sample or Dwell carrying `revisit_interval` (none: a single collection). Other
  // members fail with "revisit_interval applies only to Sample and Dwell task types".
  std::expected<SensorTaskType, OptionError> with_revisit_interval(std::optional<TimeSpan> revisit_interval) const;

  std::optional<TimeSpan> duration() const;
  std::optional<TimeSpan> window() const;
  std::optional<TimeSpan> revisit_interval() const;
  std::optional<double> minimum_separation() const;
  // The member's position (lossy: the parameters are not encoded).
  int value() const { return tag(); }

 private:
  using TaggedOption::TaggedOption;
};

}  // namespace nv
