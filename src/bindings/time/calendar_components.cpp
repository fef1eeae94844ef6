/*
 * Presents broken-down dates to Python as plain values: seven fields go in through the
 * constructor, come back out through one getter apiece, and print in an ISO-like repr. The
 * time-of-day fields fall back to 0 when left out, so a bare date means its midnight. Nothing is
 * normalised on this path.
 */
#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/time/classes.hpp"

NV_PY_CLASS(nv::CalendarComponents, "CalendarComponents", "time") {
  return Class<CalendarComponents>(R"(Broken-down calendar date and time of day.

No field is range-checked: composing an epoch from out-of-range values carries the excess into
the date (hour 24 is the next midnight, 30 February is early March, second 60 is the first
second of the next minute).

Attributes:
    year (int): Gregorian calendar year.
    month (int): Month of the year [1..=12].
    day (int): Day of the month [1..=31].
    hour (int): Hour of the day [0..=23].
    minute (int): Minute of the hour [0..=59].
    second (int): Second of the minute [0..=60]; 60 during a positive leap second.
    nanosecond (int): Nanosecond offset within the second [ns; 0..=999_999_999].)")
      .init({"year", "month", "day", arg_or_none("hour", std::int64_t{0}), arg_or_none("minute", std::int64_t{0}),
             arg_or_none("second", std::int64_t{0}), arg_or_none("nanosecond", std::int64_t{0})},
            [](std::int32_t year, std::int32_t month, std::int32_t day, std::int64_t hour, std::int64_t minute,
               std::int64_t second, std::int64_t nanosecond) {
              // The braces fill the struct by position. Hour to nanosecond share one integer type,
              // so swapping two of them would still compile; keep this order in step with the
              // argument names above.
              return CalendarComponents{year, month, day, hour, minute, second, nanosecond};
            })
      .getter<&CalendarComponents::year>("year", "Gregorian calendar year.")
      .getter<&CalendarComponents::month>("month", "Month of the year [1..=12].")
      .getter<&CalendarComponents::day>("day", "Day of the month [1..=31].")
      .getter<&CalendarComponents::hour>("hour", "Hour of the day [0..=23].")
      .getter<&CalendarComponents::minute>("minute", "Minute of the hour [0..=59].")
      .getter<&CalendarComponents::second>("second", "Second of the minute [0..=60]; 60 during a positive leap second.")
      .getter<&CalendarComponents::nanosecond>("nanosecond",
                                               "Nanosecond offset within the second [ns; 0..=999_999_999].")
      .repr([](const CalendarComponents& c) {
        // The widths are minimums: nanosecond 42 prints as 000000042 and year 5 as 0005. An hour
        // of 24 stays T24, since the stored fields are shown without carrying.
        return fmt::format("CalendarComponents({:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09})", c.year, c.month, c.day,
                           c.hour, c.minute, c.second, c.nanosecond);
      });
}
