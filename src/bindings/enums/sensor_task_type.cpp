// The sensor task types of tasking requests.
#include <optional>

#include "bindings/enums/classes.hpp"
#include "bindings/enums/enum_class.hpp"
#include "bindings/time/classes.hpp"

NV_PY_CLASS(nv::SensorTaskType, "SensorTaskType", "enums", 450) {
  using namespace enums;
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
      .staticmethod<&T::dwell>("Dwell", {"duration", arg("revisit_interval", "None")},
                    "A ``Dwell`` of ``duration``, with an optional revisit interval.")
      .staticmethod<&T::time_search>("TimeSearch", {"window"},
                    "A ``TimeSearch`` over plus or minus ``window``.")
      .staticmethod<&T::resolve>("Resolve", {"minimum_separation"},
                    "A ``Resolve`` of a pair ``minimum_separation`` [km] apart.")
      .method<&T::with_revisit_interval>("with_revisit_interval", {"revisit_interval"},
              "The same ``Sample`` or ``Dwell`` carrying ``revisit_interval`` (None: a single collection).")
      .method<&T::duration>("get_duration", {}, "The duration of a ``Dwell``, else None.")
      .method<&T::window>("get_window", {}, "The half-window of a ``TimeSearch``, else None.")
      .method<&T::revisit_interval>("get_revisit_interval", {},
              "The revisit interval of a ``Sample`` or ``Dwell`` that carries one, else None.")
      .method<&T::minimum_separation>("get_minimum_separation", {},
              "The separation [km] of a ``Resolve``, else None.")
      .method<&T::value>("get_value", {},
              "The member's position: Sample 0, Dwell 1, TimeSearch 2, GridSearch 3, Resolve 4.");
}
