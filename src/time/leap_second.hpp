// Instants inside an inserted UTC leap second, and the ISO text of calendar fields.
//
// A UTC epoch cannot hold the second 23:59:60 of a day that ends with an inserted leap second:
// every day has 86 400 s here, and to_system(UTC) folds that second onto the next one. Such an
// instant is held in TAI; these functions read it from its UTC fields and write it back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/reference_data_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The TAI instant of 23:59:60 + `nanoseconds` on UTC day `day`, or nothing when no leap second
// is inserted at the end of that day or it is shorter than that. Fails with the leap-second
// table's error.
std::expected<std::optional<ModifiedJulianDate>, ReferenceDataError> utc_leap_second_instant(std::int64_t day,
                                                                                             std::int64_t nanoseconds);

// Where UT1 - UTC is read for an instant, and what UT1 adds to it: UT1 = utc + (UT1 - UTC at
// utc) + ut1_shift_ns. Outside an inserted leap second `utc` is the instant's UTC epoch and the
// shift 0. Inside one, UTC stands at the midnight that ends the second and the shift, the time
// into the second less its length, lets UT1 run on with the offset of the day that holds the
// second (that of the midnight less the step): UT1 stays continuous in TAI, where the folded UTC
// epoch would put it a second ahead. A UT1 epoch reads as the instant it names.
struct Ut1Reading {
  ModifiedJulianDate utc;
  std::int64_t ut1_shift_ns = 0;
};
std::expected<Ut1Reading, ReferenceDataError> ut1_reading(const ModifiedJulianDate& epoch);

// epoch.to_system(target), except that an instant inside an inserted leap second stays in TAI
// when the target is UTC (so that it keeps its place in time).
std::expected<ModifiedJulianDate, ReferenceDataError> to_system_keeping_leap_second(const ModifiedJulianDate& epoch,
                                                                                    TimeSystem target);

// The calendar fields of the instant in `target`; in UTC an instant inside an inserted leap
// second reads as second 60 of 23:59 of the day it ends.
std::expected<CalendarComponents, ReferenceDataError> calendar_components_in(const ModifiedJulianDate& epoch,
                                                                             TimeSystem target);

// "2016-12-31T23:59:60.500000000Z" for UTC, "... TAI" (blank and name) otherwise.
std::string iso_text(const CalendarComponents& components, TimeSystem time_system);

// The ISO text (as to_iso writes it) of the instant in `target`, with the leap-second reading
// above.
std::expected<std::string, ReferenceDataError> iso_text_in(const ModifiedJulianDate& epoch, TimeSystem target);

}  // namespace nv
