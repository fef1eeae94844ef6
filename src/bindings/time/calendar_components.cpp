#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/time/classes.hpp"

NV_PY_CLASS(nv::CalendarComponents, "CalendarComponents", "time", 3) {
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
      .init({"year", "month", "day", arg("hour", "0"), arg("minute", "0"), arg("second", "0"),
             arg("nanosecond", "0")},
            [](std::int32_t year, std::int32_t month, std::int32_t day, std::optional<std::int64_t> hour,
               std::optional<std::int64_t> minute, std::optional<std::int64_t> second,
               std::optional<std::int64_t> nanosecond) {
              return CalendarComponents{year,           month, day, hour.value_or(0), minute.value_or(0),
                                        second.value_or(0), nanosecond.value_or(0)};
            })
      .getter<&CalendarComponents::year>("year", "Gregorian calendar year.")
      .getter<&CalendarComponents::month>("month", "Month of the year [1..=12].")
      .getter<&CalendarComponents::day>("day", "Day of the month [1..=31].")
      .getter<&CalendarComponents::hour>("hour", "Hour of the day [0..=23].")
      .getter<&CalendarComponents::minute>("minute", "Minute of the hour [0..=59].")
      .getter<&CalendarComponents::second>("second", "Second of the minute [0..=60]; 60 during a positive leap second.")
      .getter<&CalendarComponents::nanosecond>("nanosecond", "Nanosecond offset within the second [ns; 0..=999_999_999].")
      .repr([](const CalendarComponents& c) {
        return fmt::format("CalendarComponents({:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09})", c.year, c.month, c.day,
                           c.hour, c.minute, c.second, c.nanosecond);
      });
}
