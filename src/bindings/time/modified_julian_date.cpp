/*
 * Gives Python the epoch type. Much of the class block forwards straight to ModifiedJulianDate,
 * while the helpers before it bridge to Python's datetime module through the C API. Datetimes come
 * in as text: from_datetime and now both end in epoch_from_aware_datetime, which lets Python
 * convert to UTC and hands the ISO text to the parser that from_iso uses. The way back,
 * to_datetime, goes through calendar components instead. The helpers report failure the CPython
 * way, with an empty Ref or nullptr and the Python error set, so a result must be tested before
 * the next Python call.
 */
#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"
#include "time/leap_second.hpp"

namespace nv::py {
namespace {

using Epoch = ModifiedJulianDate;

// An ISO epoch is some thirty characters ("2024-01-01T00:00:00.000000000 TAI"); this leaves room
// for blanks around it and a long fraction, and refuses a megabyte text before it is encoded,
// copied and trimmed.
constexpr std::size_t MAX_ISO_TEXT = 256;

// `datetime.<name>` (a class or the module's attribute), or empty with the error set.
Ref datetime_attribute(const char* name) {
  // The import runs on each call, but once the module is loaded Python answers it from
  // sys.modules, so the cost is a lookup and no reference is kept between calls.
  Ref module(PyImport_ImportModule("datetime"));
  return module ? Ref(PyObject_GetAttrString(module.get(), name)) : Ref();
}

// Python's timezone.utc object, or an empty Ref with the error set. It takes two steps, first the
// class and then its attribute, and the second runs only if the first succeeded.
Ref utc_timezone() {
  Ref timezone = datetime_attribute("timezone");
  return timezone ? Ref(PyObject_GetAttrString(timezone.get(), "utc")) : Ref();
}

// dt.astimezone(timezone.utc).isoformat() with "+00:00" written "Z", read as a UTC epoch.
PyObject* epoch_from_aware_datetime(PyObject* dt) {
  // The steps below have no early returns: a failed one leaves an empty Ref, the conditionals then
  // skip the calls that follow, and the single test of iso catches it. The first error stays
  // pending and no further Python call is made on top of it.
  Ref utc = utc_timezone();
  // astimezone also accepts a naive datetime and reads it as local time, so the callers need not
  // tell naive from aware.
  Ref converted(utc ? PyObject_CallMethod(dt, "astimezone", "O", utc.get()) : nullptr);
  // isoformat leaves out the fraction when the microseconds are zero, so the text is either
  // 2024-01-01T00:00:00+00:00 or 2024-01-01T00:00:00.250000+00:00. The parser takes the fraction
  // as optional.
  Ref iso(converted ? PyObject_CallMethod(converted.get(), "isoformat", nullptr) : nullptr);
  std::string text;
  if (!iso || !load_string(iso.get(), text)) return nullptr;
  // The parser refuses numeric offsets, so 2024-01-01T00:00:00+00:00 has to become
  // 2024-01-01T00:00:00Z. After the conversion to UTC the offset normally occurs once, at the end;
  // searching on from at + 1 steps past the Z just written.
  for (std::size_t at = text.find("+00:00"); at != std::string::npos; at = text.find("+00:00", at + 1)) {
    text.replace(at, 6, "Z");
  }
  return to_python(Epoch::from_string_with_suffix(text));
}

// The argument arrives as a bare object, so its type is checked by hand before the conversion is
// left to epoch_from_aware_datetime.
PyObject* from_datetime(PyObject* dt) {
  Ref datetime_class = datetime_attribute("datetime");
  // One int holds three outcomes: 1 for an instance (subclasses included), 0 for another type, and
  // -1 for an error, be it the failed lookup or PyObject_IsInstance itself. The negative case
  // returns without raising because an error is already pending.
  const int is_datetime = datetime_class ? PyObject_IsInstance(dt, datetime_class.get()) : -1;
  if (is_datetime < 0) return nullptr;
  // A plain datetime.date ends up here too, since datetime derives from date and not the other way
  // round.
  if (is_datetime == 0) return raise(PyExc_TypeError, "Expected datetime.datetime instance");
  return epoch_from_aware_datetime(dt);
}

// Reads the clock through Python's datetime.now, so the value takes the same text path as
// from_datetime and has the same microsecond resolution.
PyObject* now() {
  Ref datetime_class = datetime_attribute("datetime");
  Ref utc = datetime_class ? utc_timezone() : Ref();
  // Passing utc gives an aware value already in UTC, so the astimezone step that follows leaves
  // its date and time as they are.
  Ref current(utc ? PyObject_CallMethod(datetime_class.get(), "now", "O", utc.get()) : nullptr);
  return current ? epoch_from_aware_datetime(current.get()) : nullptr;
}

// Builds the datetime from calendar fields, not from text. An epoch in another system is refused,
// not converted: the fields of a TAI epoch labelled as UTC would be off by the leap seconds, so
// the caller has to use to_system first.
PyObject* to_datetime(const Epoch& epoch) {
  if (epoch.time_system() != TimeSystem::UTC) {
    return raise(PyExc_ValueError, "to_datetime() only supports UTC time system");
  }
  const CalendarComponents c = epoch.to_calendar_components();
  Ref datetime_class = datetime_attribute("datetime");
  Ref utc = datetime_class ? utc_timezone() : Ref();
  // The utc lookup is skipped when the datetime class was not found, so this one test covers both
  // lookups.
  if (!utc) return nullptr;
  // The format string and the casts must change together, because variadic arguments are not
  // checked against it: three i for the int casts, four L for the long long ones, then O for the
  // tzinfo object. Dividing by 1000 truncates to the microseconds that datetime holds, so
  // 123456789 ns becomes 123456. A year outside 1 to 9999 makes the constructor raise, and its
  // null result passes that error on.
  return PyObject_CallFunction(datetime_class.get(), "iiiLLLLO", static_cast<int>(c.year), static_cast<int>(c.month),
                               static_cast<int>(c.day), static_cast<long long>(c.hour),
                               static_cast<long long>(c.minute), static_cast<long long>(c.second),
                               static_cast<long long>(c.nanosecond / 1000), utc.get());
}

}  // namespace
}  // namespace nv::py

// Members are bound directly where the C++ signature suits Python. The datetime helpers above are
// bound as free functions, and lambdas step in where an argument is optional, a target system is
// fixed or an error needs other wording. The names in braces are the Python argument names and
// follow the order of the C++ parameters.
NV_PY_CLASS(nv::ModifiedJulianDate, "ModifiedJulianDate", "time") {
  // The constructor goes through Epoch::normalized, so a Python caller may pass nanoseconds
  // outside one day. Days 60000 with nanoseconds -1 becomes day 59999 with 86399999999999 ns, and
  // days 60000 with 86400000000000 ns becomes day 60001 with 0.
  return Class<Epoch>(R"(An epoch: whole Modified Julian Date days plus nanoseconds, in a time system.

MJD 0 is 1858-11-17T00:00:00 of the epoch's own time system. Integer storage keeps nanosecond
resolution over the whole range; the constructor normalises the nanoseconds into
``0 <= nanoseconds < 86_400_000_000_000`` and saturates the day count at the representable
range.

Epochs compare field by field (days, nanoseconds, then the time-system value) without
conversion, so the same instant in two time systems gives two unequal epochs; convert with
[`to_system`][norvane.time.ModifiedJulianDate.to_system] before comparing epochs of mixed
systems. Adding a [`TimeSpan`][norvane.time.TimeSpan] keeps the time system; subtracting two
epochs gives a span measured in the left epoch's system.

Attributes:
    days (int): Whole-day MJD component [days since 1858-11-17].
    nanoseconds (int): Intra-day nanosecond component [ns; 0..86_400_000_000_000).
    time_system (TimeSystem): Time system of this epoch.
    greenwich_angle (float): Greenwich mean sidereal angle [rad; 0..2pi).)")
      .init<&Epoch::normalized>({"days", "nanoseconds", "time_system"})
      .staticmethod<&Epoch::from_float>("from_float", {"mjd", "time_system"},
                                        R"(Epoch from a floating Modified Julian Date.

The fraction of the day is rounded to whole nanoseconds (halves away from zero). NaN gives
MJD 0; infinities and values beyond the representable range saturate.

Args:
    mjd (float): Modified Julian Date [days].
    time_system (TimeSystem): Time system the date is counted in.

Returns:
    ModifiedJulianDate: The epoch.)")
      .staticmethod<&Epoch::from_saal_ds50>("from_saal_ds50", {"ds50", "time_system"},
                                            R"(Epoch from days since 1950-01-00.0 (1949-12-31T00:00:00).

Args:
    ds50 (float): Days since 1950-01-00.0 [days].
    time_system (TimeSystem): Time system the count is in.

Returns:
    ModifiedJulianDate: The epoch (MJD = ds50 + 33 281).)")
      .staticmethod<&Epoch::from_gps_seconds>("from_gps_seconds", {"gps_seconds"}, R"(Epoch from continuous GPS seconds.

Args:
    gps_seconds (float): Seconds since the GPS epoch 1980-01-06T00:00:00 [s].

Returns:
    ModifiedJulianDate: The epoch, tagged GPS; whole and fractional seconds are split before
    rounding to the nanosecond, so whole seconds stay whole.)")
      .staticmethod<&Epoch::from_year_doy>("from_year_doy", {"year", "day_of_year", "time_system"},
                                           R"(Epoch from a year and a fractional day of the year.

Day 1.0 is midnight starting 1 January (Gregorian calendar), day 1.5 its noon; see also
[`to_yydoy`][norvane.time.ModifiedJulianDate.to_yydoy].

Args:
    year (int): Gregorian calendar year.
    day_of_year (float): Day of the year, starting at 1.0 [days].
    time_system (TimeSystem): Time system of the date.

Returns:
    ModifiedJulianDate: The epoch.)")
      .staticmethod<&Epoch::from_string_with_suffix>("from_iso", {bounded("iso", MAX_ISO_TEXT)},
                                                     R"(Epoch from ISO 8601 text with an optional time-system suffix.

Accepted: "YYYY-MM-DDTHH:MM:SS[.fraction]" (a blank may replace the "T"), followed by "Z" or
one of " UTC", " TAI", " TT", " UT1", " TDB", " GPS"; without a suffix the text is UTC.
Fractions beyond nanoseconds are cut. Offsets such as "+00:00" are not accepted. A day the
month does not have is refused, and so is second 60 except as 23:59:60 UTC of a day that ends
with an inserted leap second: that instant is returned in TAI (a UTC epoch cannot hold it;
``to_iso(TimeSystem.UTC)`` writes it back as 23:59:60), which needs the leap-second table.

Args:
    iso (str): The text, at most 256 characters; surrounding white space is ignored.

Returns:
    ModifiedJulianDate: The epoch in the suffix's time system (TAI for a leap second).

Raises:
    ValueError: "Invalid ISO 8601 format: ..." for unreadable text, a date or second that does
        not exist, or a text longer than 256 characters; the leap-second table's error when
        it is needed and missing.)")
      .staticmethod<&Epoch::from_calendar_components>("from_calendar_components", {"components", "time_system"},
                                                      R"(Epoch from calendar components (proleptic Gregorian calendar).

Out-of-range fields carry into the date; the result saturates at the representable range.

Args:
    components (CalendarComponents): Date and time of day.
    time_system (TimeSystem): Time system of the components.

Returns:
    ModifiedJulianDate: The epoch.)")
      .staticmethod<&from_datetime>("from_datetime", {"dt"}, R"(Epoch from a ``datetime.datetime``.

The datetime is converted to UTC first (a naive datetime is taken as local time, as Python
does); the result has microsecond resolution.

Args:
    dt (datetime.datetime): The instant.

Returns:
    ModifiedJulianDate: The UTC epoch.

Raises:
    TypeError: "Expected datetime.datetime instance" for any other object.
    ValueError: When the datetime's ISO text cannot be read.)")
      .staticmethod<&now>("now", {}, R"(The current time.

Returns:
    ModifiedJulianDate: Now, as a UTC epoch with microsecond resolution.)")
      .method<&Epoch::to_system>("to_system", {"time_system"}, R"(The same instant in another time system.

TAI is the hub: UTC needs the leap-second table, UT1 also the IERS finals 2000A table (both
loaded from the data directory on first use); TT, GPS and TDB follow by fixed offsets and the
TDB - TT series. Offsets are applied as whole nanoseconds. UT1 runs on through an inserted
leap second with the UT1 - UTC of the day that holds it, so it stays continuous in TAI; in UTC
such an instant folds onto the next second, as from TAI.

Args:
    time_system (TimeSystem): Target time system.

Returns:
    ModifiedJulianDate: The converted epoch (this epoch itself when already in that system).

Raises:
    ValueError: When a required table is missing or does not cover the epoch.)")
      .method(
          "to_tdb", {}, [](const Epoch& e) { return e.to_system(TimeSystem::TDB); }, R"(The same instant in TDB.

Equivalent to ``to_system(TimeSystem.TDB)``; see
[`to_system`][norvane.time.ModifiedJulianDate.to_system].

Returns:
    ModifiedJulianDate: The TDB epoch.

Raises:
    ValueError: When a required table is missing or does not cover the epoch.)")
      .method(
          "to_iso", {arg("time_system", none)},
          [](const Epoch& e, std::optional<TimeSystem> system) -> std::expected<std::string, ReferenceDataError> {
            // With no system given the epoch is written as it stands, so no conversion takes place
            // and no table is needed.
            if (!system) return e.to_iso();
            // Converting with to_system and then calling to_iso would not do here: a UTC epoch
            // cannot hold 23:59:60, so an instant inside a leap second would already have been
            // folded onto the next second before it was written.
            return iso_text_in(e, *system);
          },
          R"(ISO 8601 text with nanoseconds and the time system.

A UTC epoch cannot hold the inserted second 23:59:60 (reading "2016-12-31T23:59:60.5Z" gives
that instant in TAI); written with ``time_system=TimeSystem.UTC`` such an instant reads
"2016-12-31T23:59:60.500000000Z" again.

Args:
    time_system (TimeSystem | None): System to write the instant in; None means the epoch's
        own.

Returns:
    str: "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" for UTC, else the text followed by a blank and the
    time-system name (Julian calendar before 1582-10-15).

Raises:
    ValueError: When the conversion to `time_system` needs a table that is missing or does
        not cover the epoch.)")
      .method<&to_datetime>("to_datetime", {}, R"(The epoch as a timezone-aware ``datetime.datetime`` in UTC.

Nanoseconds below a microsecond are dropped.

Returns:
    datetime.datetime: The instant with ``tzinfo=datetime.timezone.utc``.

Raises:
    ValueError: "to_datetime() only supports UTC time system" for a non-UTC epoch, or the
    datetime constructor's own error for a year it cannot hold.)")
      .method<&Epoch::to_calendar_components>("to_calendar_components", {},
                                              R"(Calendar date and time of day in the epoch's own time system.

Returns:
    CalendarComponents: Gregorian from 1582-10-15 on, Julian before.)")
      .method<&Epoch::as_julian_date>("as_julian_date", {}, R"(Julian date in the epoch's own time system.

Returns:
    float: MJD + 2 400 000.5 [days].)")
      .method<&Epoch::as_julian_centuries_past_j2000>("as_julian_centuries_past_j2000", {},
                                                      R"(Julian centuries since J2000.0 in the epoch's own time system.

Returns:
    float: (MJD - 51 544.5) / 36 525 [Julian centuries].)")
      .method<&Epoch::to_yydoy>("to_yydoy", {}, R"(Two-digit year and fractional day of the year.

Returns:
    tuple[int, float]: (year modulo 100, day of year starting at 1.0 [days]) in the epoch's
    own time system.)")
      .method(
          "doy_and_local_solar_time", {"longitude"},
          [](const Epoch& e, double longitude) -> std::expected<std::pair<double, double>, std::string> {
            // The member converts to UTC itself, so an error here tells why that conversion
            // failed. The lambda swaps the typed error for a string in order to choose the message
            // Python sees.
            auto value = e.day_of_year_and_local_solar_time(longitude);
            if (value) return *value;
            // Tables that are loaded but do not reach the epoch say so in their own text.
            const ReferenceDataError& error = value.error();
            // get_if gives a non-null pointer only for the kind the error holds. An epoch past the
            // last row of a loaded table therefore keeps the error's own text, while a table that
            // was never loaded falls through to the fixed message.
            if (error.get_if<ReferenceDataError::LeapSecondsEntryNotFound>() != nullptr ||
                error.get_if<ReferenceDataError::FinalsIndexOutOfBounds>() != nullptr) {
              return std::unexpected(error.to_string());
            }
            // The remaining error kinds share this one text. The docstring below quotes it word
            // for word, so the two must change together.
            return std::unexpected(std::string("UTC conversion unavailable: required EOP tables are not loaded"));
          },
          R"(Day of year and local solar time at a longitude.

The epoch is converted to UTC first.

Args:
    longitude (float): East longitude [deg].

Returns:
    tuple[float, float]: (fractional day of year of the UTC epoch [days], local solar time
    [h; 0..24)).

Raises:
    ValueError: the table's coverage text ("Stale or limited ... data cannot support ...")
    when the leap-second or Earth-orientation table does not reach the epoch, otherwise
    "UTC conversion unavailable: required EOP tables are not loaded" when the epoch cannot
    be converted to UTC.)")
      .getter<&Epoch::days>("days", "Whole-day MJD component [days since 1858-11-17].")
      .getter<&Epoch::nanoseconds>("nanoseconds", "Intra-day nanosecond component [ns; 0..86_400_000_000_000).")
      .getter<&Epoch::time_system>("time_system", "Time system of this epoch.")
      .getter<&Epoch::greenwich_angle>("greenwich_angle", R"(Greenwich Mean Sidereal Time (GMST) angle.

The IAU 1982 mean sidereal time, 67 310.54841 s + 8 640 184.812866 s T + 0.093104 s T^2 -
6.2e-6 s T^3 plus the Earth's rotation, with T in Julian centuries of UT1 since J2000.0. The
epoch is converted to UT1 first, which needs the Earth-orientation (finals 2000A) data unless
it already is UT1.

Returns:
    float: GMST [rad; 0..2pi).

Raises:
    ValueError: When the UT1 conversion fails (missing or non-covering tables).)")
      .repr([](const Epoch& e) {
        // Shows the stored pair and the system's name, the same three values that equality
        // compares, where str gives the ISO text instead.
        return fmt::format("ModifiedJulianDate(days={}, nanoseconds={}, time_system='{}')", e.days(), e.nanoseconds(),
                           time_system_name(e.time_system()));
      })
      .str<&Epoch::to_iso>()
      .ordered()
      .hash<&Epoch::hash>()
      .add([](const Epoch& e, TimeSpan s) { return e.add_span(s); },
           [](TimeSpan s, const Epoch& e) { return e.add_span(s); })
      // epoch - epoch is a span in the left epoch's system; any other right operand is refused here.
      .sub([](const Epoch& e, TimeSpan s) { return e.sub_span(s); },
           [](const Epoch& e, const Epoch& other) { return e.difference(other); },
           [](const Epoch&, PyObject*) -> PyObject* {
             // The bare-object overload takes whatever the two typed ones did not accept. It
             // raises at once; returning NotImplemented would let Python try the right operand's
             // __rsub__ first. Addition has no such overload, but it does accept the span on
             // either side.
             return raise(PyExc_TypeError, "unsupported operand type for -: expected TimeSpan or ModifiedJulianDate");
           })
      .as_float<&Epoch::as_mjd>();
}
