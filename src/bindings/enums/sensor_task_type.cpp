// The sensor task types of tasking requests.
#include <optional>

#include "bindings/enums/classes.hpp"
#include "bindings/enums/enum_class.hpp"
#include "bindings/time/classes.hpp"

// Binds the kinds of collection that a tasking request can ask for, as a tagged value whose
// members carry different parameters. Sample and GridSearch need none and are ready attributes;
// the others are built by factories that take a duration, a window or a separation. Each parameter
// is read back through a getter that gives None when the task does not carry it. Nothing is
// checked at this stage, so a bad duration shows up only later, as a task the scheduler leaves
// unscheduled.
NV_PY_CLASS(nv::SensorTaskType, "SensorTaskType", "enums") {
  using namespace enums;
  using T = SensorTaskType;
  // Sample is an attribute and takes no arguments, so a repeated sample is written
  // SensorTaskType.Sample.with_revisit_interval(span); this gives a new task. Passing None to the
  // same method gives the task for a single collection. None from get_revisit_interval has two
  // meanings: the member cannot have an interval, or it is a Sample or Dwell meant to run once;
  // get_value tells them apart with 0 or 1. A Dwell of zero length is stored, so get_duration
  // gives a zero span for it, not None. The codes do not follow the order of registration below:
  // GridSearch is attached second but has code 3.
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
      .staticmethod<&T::dwell>("Dwell", {"duration", arg("revisit_interval", none)},
                               R"(A sustained look of the given length.

Args:
    duration (TimeSpan): Length of the look.
    revisit_interval (TimeSpan | None): Interval between repeated collections; None for one.

Returns:
    SensorTaskType: The ``Dwell`` task.)")
      .staticmethod<&T::time_search>("TimeSearch", {"window"},
                                     R"(An along-track search around a predicted pass.

Args:
    window (TimeSpan): Half-width of the search.

Returns:
    SensorTaskType: The ``TimeSearch`` over plus or minus ``window``.)")
      .staticmethod<&T::resolve>("Resolve", {"minimum_separation"},
                                 R"(A short dwell separating two closely spaced objects.

Args:
    minimum_separation (float): Separation of the pair [km].

Returns:
    SensorTaskType: The ``Resolve`` task.)")
      .method<&T::with_revisit_interval>("with_revisit_interval", {"revisit_interval"},
                                         R"(The same ``Sample`` or ``Dwell`` carrying a revisit interval.

Args:
    revisit_interval (TimeSpan | None): The interval; None for a single collection.

Returns:
    SensorTaskType: The new task.

Raises:
    ValueError: When the task is neither a ``Sample`` nor a ``Dwell``.)")
      .method<&T::duration>("get_duration", {}, R"(The duration of a ``Dwell``.

Returns:
    TimeSpan | None: The duration, else None.)")
      .method<&T::window>("get_window", {}, R"(The half-window of a ``TimeSearch``.

Returns:
    TimeSpan | None: The half-window, else None.)")
      .method<&T::revisit_interval>("get_revisit_interval", {},
                                    R"(The revisit interval of a ``Sample`` or ``Dwell`` that carries one.

Returns:
    TimeSpan | None: The interval, else None.)")
      .method<&T::minimum_separation>("get_minimum_separation", {},
                                      R"(The separation of a ``Resolve``.

Returns:
    float | None: The separation [km], else None.)")
      .method<&T::value>("get_value", {},
                         R"(The member's position.

Returns:
    int: Sample 0, Dwell 1, TimeSearch 2, GridSearch 3, Resolve 4.)");
}
