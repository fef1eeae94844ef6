#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {
namespace {

ClassDef* describe() {
  return Class<TimeSpan>("TimeSpan", "norvane.time",
                         R"(A signed duration as whole days plus nanoseconds.

The constructor stores both values unchanged; spans made by the class methods and by epoch
arithmetic are normalised so that ``0 <= nanoseconds < 86_400_000_000_000``. Non-finite
inputs never raise: NaN becomes zero and infinities saturate.

Spans compare and hash by identity.)")
      .init({"days", "nanoseconds"},
            [](std::int64_t days, std::int64_t nanoseconds) { return TimeSpan{days, nanoseconds}; })
      .classmethod("from_seconds", {"seconds"}, [](double seconds) { return TimeSpan::from_seconds(seconds); },
                   R"(Span from a number of seconds.

Rounds to whole nanoseconds (halves away from zero); NaN gives a zero span, values beyond the
epoch range saturate.

Args:
    seconds (float): Duration [s].

Returns:
    TimeSpan: The normalised span.)")
      .classmethod("from_minutes", {"minutes"}, [](double minutes) { return TimeSpan::from_minutes(minutes); },
                   R"(Span from a number of minutes.

Args:
    minutes (float): Duration [min].

Returns:
    TimeSpan: The normalised span, as [`from_seconds`][norvane.time.TimeSpan.from_seconds] of 60 x minutes.)")
      .classmethod("from_hours", {"hours"}, [](double hours) { return TimeSpan::from_hours(hours); },
                   R"(Span from a number of hours.

Args:
    hours (float): Duration [h].

Returns:
    TimeSpan: The normalised span, as [`from_seconds`][norvane.time.TimeSpan.from_seconds] of 3600 x hours.)")
      .classmethod("from_days", {"days"}, [](double days) { return TimeSpan::from_days(days); },
                   R"(Span from a number of days.

Args:
    days (float): Duration [days of 86 400 s].

Returns:
    TimeSpan: The normalised span, as [`from_seconds`][norvane.time.TimeSpan.from_seconds] of 86400 x days.)")
      .method("in_seconds", {}, [](const TimeSpan& s) { return s.in_seconds(); },
              R"(Length in seconds.

The day part saturates at the 64-bit range instead of overflowing.

Returns:
    float: Duration [s].)")
      .method("in_minutes", {}, [](const TimeSpan& s) { return s.in_minutes(); },
              R"(Length in minutes.

Returns:
    float: Duration [min].)")
      .method("in_hours", {}, [](const TimeSpan& s) { return s.in_hours(); },
              R"(Length in hours.

Returns:
    float: Duration [h].)")
      .method("in_days", {}, [](const TimeSpan& s) { return s.in_days(); },
              R"(Length in days.

Returns:
    float: Duration [days of 86 400 s].)")
      .method("in_centuries", {}, [](const TimeSpan& s) { return s.in_centuries(); },
              R"(Length in Julian centuries.

Returns:
    float: Duration [Julian centuries of 36 525 days].)")
      .repr([](const TimeSpan& s) { return fmt::format("TimeSpan(days={}, nanoseconds={})", s.days, s.nanoseconds); })
      .str([](const TimeSpan& s) { return fmt::format("{}d {}ns", s.days, s.nanoseconds); })
      .build();
}

}  // namespace
}  // namespace nv::py

NV_PY_DEFINE_CLASS(nv::TimeSpan, "TimeSpan", nv::py::describe)
