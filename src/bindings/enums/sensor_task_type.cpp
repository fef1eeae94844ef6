// The sensor task types of tasking requests.
#include <optional>

#include "bindings/enums/classes.hpp"
#include "bindings/enums/enum_class.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py::enums {
namespace {

ClassDef* describe_sensor_task_type() {
  using T = SensorTaskType;
  return option_class<T>(R"(The kind of observation a tasking request asks a sensor to make on a target.

No value is validated here: zero or negative durations and any separation are stored unchanged,
and the scheduler reports infeasible ones as unscheduled.

Members:
    Sample: A short tracklet on a known object; optionally with a revisit interval.
    Dwell(duration, revisit_interval=None): A sustained look of the given length.
    TimeSearch(window): An along-track search of plus or minus ``window`` around a predicted pass.
    GridSearch: An angular raster of the target's position covariance.
    Resolve(minimum_separation): A short dwell separating two closely spaced objects [km].)",
                         Style{})
      .class_attribute("Sample", [] { return T::sample(); })
      .class_attribute("GridSearch", [] { return T::grid_search(); })
      .staticmethod("Dwell", {"duration", arg("revisit_interval", "None")},
                    [](TimeSpan duration, std::optional<TimeSpan> revisit_interval) {
                      return T::dwell(duration, revisit_interval);
                    },
                    "A ``Dwell`` of ``duration``, with an optional revisit interval.")
      .staticmethod("TimeSearch", {"window"}, [](TimeSpan window) { return T::time_search(window); },
                    "A ``TimeSearch`` over plus or minus ``window``.")
      .staticmethod("Resolve", {"minimum_separation"},
                    [](double minimum_separation) { return T::resolve(minimum_separation); },
                    "A ``Resolve`` of a pair ``minimum_separation`` [km] apart.")
      .method("with_revisit_interval", {"revisit_interval"},
              [](const T& task, std::optional<TimeSpan> revisit_interval) {
                return task.with_revisit_interval(revisit_interval);
              },
              "The same ``Sample`` or ``Dwell`` carrying ``revisit_interval`` (None: a single collection).")
      .method("get_duration", {}, [](const T& task) { return task.duration(); }, "The duration of a ``Dwell``, else None.")
      .method("get_window", {}, [](const T& task) { return task.window(); }, "The half-window of a ``TimeSearch``, else None.")
      .method("get_revisit_interval", {}, [](const T& task) { return task.revisit_interval(); },
              "The revisit interval of a ``Sample`` or ``Dwell`` that carries one, else None.")
      .method("get_minimum_separation", {}, [](const T& task) { return task.minimum_separation(); },
              "The separation [km] of a ``Resolve``, else None.")
      .method("get_value", {}, [](const T& task) { return task.value(); },
              "The member's position: Sample 0, Dwell 1, TimeSearch 2, GridSearch 3, Resolve 4.")
      .build();
}

}  // namespace
}  // namespace nv::py::enums

NV_PY_DEFINE_CLASS(nv::SensorTaskType, "SensorTaskType", nv::py::enums::describe_sensor_task_type)
