/*
 * Gives Python a signed duration held as days plus nanoseconds. The constructor keeps the pair as
 * given, the class methods build a normalised pair from a float, and the in_ methods turn the pair
 * back into a float. No comparison or hash is registered, so Python's identity rules apply and two
 * separate spans of one second are unequal.
 */
#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/time/classes.hpp"

NV_PY_CLASS(nv::TimeSpan, "TimeSpan", "time") {
  // In a normalised span the sign sits in the days alone: from_seconds(-1.0) gives days -1 and
  // nanoseconds 86399000000000, which together make minus one second.
  return Class<TimeSpan>(R"(A signed duration as whole days plus nanoseconds.

The constructor stores both values unchanged; spans made by the class methods and by epoch
arithmetic are normalised so that ``0 <= nanoseconds < 86_400_000_000_000``. Non-finite
inputs never raise: NaN becomes zero and infinities saturate.

Spans compare and hash by identity.)")
      .init({"days", "nanoseconds"},
            [](std::int64_t days, std::int64_t ns) {
              // Nothing is carried here: days 0 with 86400000000000 ns stays that way, although
              // from_days(1.0) stores the same length as days 1 and 0 ns. The two print
              // differently.
              return TimeSpan{days, ns};
            })
      .classmethod<&TimeSpan::from_seconds>("from_seconds", {"seconds"}, R"(Span from a number of seconds.

Rounds to whole nanoseconds (halves away from zero); NaN gives a zero span, values beyond the
epoch range saturate.

Args:
    seconds (float): Duration [s].

Returns:
    TimeSpan: The normalised span.)")
      .classmethod<&TimeSpan::from_minutes>("from_minutes", {"minutes"}, R"(Span from a number of minutes.

Args:
    minutes (float): Duration [min].

Returns:
    TimeSpan: The normalised span, as [`from_seconds`][norvane.time.TimeSpan.from_seconds] of 60 x minutes.)")
      .classmethod<&TimeSpan::from_hours>("from_hours", {"hours"}, R"(Span from a number of hours.

Args:
    hours (float): Duration [h].

Returns:
    TimeSpan: The normalised span, as [`from_seconds`][norvane.time.TimeSpan.from_seconds] of 3600 x hours.)")
      .classmethod<&TimeSpan::from_days>("from_days", {"days"}, R"(Span from a number of days.

Args:
    days (float): Duration [days of 86 400 s].

Returns:
    TimeSpan: The normalised span, as [`from_seconds`][norvane.time.TimeSpan.from_seconds] of 86400 x days.)")
      .method<&TimeSpan::in_seconds>("in_seconds", {}, R"(Length in seconds.

The day part saturates at the 64-bit range instead of overflowing.

Returns:
    float: Duration [s].)")
      .method<&TimeSpan::in_minutes>("in_minutes", {}, R"(Length in minutes.

Returns:
    float: Duration [min].)")
      .method<&TimeSpan::in_hours>("in_hours", {}, R"(Length in hours.

Returns:
    float: Duration [h].)")
      .method<&TimeSpan::in_days>("in_days", {}, R"(Length in days.

Returns:
    float: Duration [days of 86 400 s].)")
      .method<&TimeSpan::in_centuries>("in_centuries", {}, R"(Length in Julian centuries.

Returns:
    float: Duration [Julian centuries of 36 525 days].)")
      .repr([](const TimeSpan& s) { return fmt::format("TimeSpan(days={}, nanoseconds={})", s.days, s.nanoseconds); })
      .str([](const TimeSpan& s) { return fmt::format("{}d {}ns", s.days, s.nanoseconds); });
}
