#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/core/convert.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {
namespace {

using Epoch = ModifiedJulianDate;

// A new reference to `datetime.<name>` (a class or the module's attribute), or nullptr.
PyObject* datetime_attribute(const char* name) {
  PyObject* module = PyImport_ImportModule("datetime");
  if (module == nullptr) return nullptr;
  PyObject* attribute = PyObject_GetAttrString(module, name);
  Py_DECREF(module);
  return attribute;
}

// A new reference to datetime.timezone.utc.
PyObject* utc_timezone() {
  PyObject* timezone = datetime_attribute("timezone");
  if (timezone == nullptr) return nullptr;
  PyObject* utc = PyObject_GetAttrString(timezone, "utc");
  Py_DECREF(timezone);
  return utc;
}

// dt.astimezone(timezone.utc).isoformat() with "+00:00" written "Z", read as a UTC epoch.
PyObject* epoch_from_aware_datetime(PyObject* dt) {
  PyObject* utc = utc_timezone();
  if (utc == nullptr) return nullptr;
  PyObject* converted = PyObject_CallMethod(dt, "astimezone", "O", utc);
  Py_DECREF(utc);
  if (converted == nullptr) return nullptr;
  PyObject* iso = PyObject_CallMethod(converted, "isoformat", nullptr);
  Py_DECREF(converted);
  if (iso == nullptr) return nullptr;
  std::string text;
  const bool loaded = load_string(iso, text);
  Py_DECREF(iso);
  if (!loaded) return nullptr;
  for (std::size_t at = text.find("+00:00"); at != std::string::npos; at = text.find("+00:00", at + 1)) {
    text.replace(at, 6, "Z");
  }
  auto epoch = Epoch::from_string_with_suffix(text);
  if (!epoch) return raise_error(epoch.error());
  return into_python<Epoch>(*epoch);
}

PyObject* from_datetime(PyObject* dt) {
  PyObject* datetime_class = datetime_attribute("datetime");
  if (datetime_class == nullptr) return nullptr;
  const int is_datetime = PyObject_IsInstance(dt, datetime_class);
  Py_DECREF(datetime_class);
  if (is_datetime < 0) return nullptr;
  if (is_datetime == 0) return raise(PyExc_TypeError, "Expected datetime.datetime instance");
  return epoch_from_aware_datetime(dt);
}

PyObject* now() {
  PyObject* datetime_class = datetime_attribute("datetime");
  if (datetime_class == nullptr) return nullptr;
  PyObject* utc = utc_timezone();
  PyObject* current = utc != nullptr ? PyObject_CallMethod(datetime_class, "now", "O", utc) : nullptr;
  Py_XDECREF(utc);
  Py_DECREF(datetime_class);
  if (current == nullptr) return nullptr;
  PyObject* epoch = epoch_from_aware_datetime(current);
  Py_DECREF(current);
  return epoch;
}

PyObject* to_datetime(const Epoch& epoch) {
  if (epoch.time_system() != TimeSystem::UTC) {
    return raise(PyExc_ValueError, "to_datetime() only supports UTC time system");
  }
  const CalendarComponents c = epoch.to_calendar_components();
  PyObject* datetime_class = datetime_attribute("datetime");
  if (datetime_class == nullptr) return nullptr;
  PyObject* utc = utc_timezone();
  PyObject* result = utc != nullptr
                         ? PyObject_CallFunction(datetime_class, "iiiLLLLO", static_cast<int>(c.year),
                                                 static_cast<int>(c.month), static_cast<int>(c.day),
                                                 static_cast<long long>(c.hour), static_cast<long long>(c.minute),
                                                 static_cast<long long>(c.second),
                                                 static_cast<long long>(c.nanosecond / 1000), utc)
                         : nullptr;
  Py_XDECREF(utc);
  Py_DECREF(datetime_class);
  return result;
}

// epoch + span and span + epoch.
PyObject* add(PyObject* left, PyObject* right) {
  return guarded([&]() -> PyObject* {
    if (const Epoch* epoch = value_if<Epoch>(left)) {
      if (const TimeSpan* span = value_if<TimeSpan>(right)) return into_python<Epoch>(epoch->add_span(*span));
    } else if (const TimeSpan* span = value_if<TimeSpan>(left)) {
      if (const Epoch* epoch_right = value_if<Epoch>(right)) return into_python<Epoch>(epoch_right->add_span(*span));
    }
    Py_RETURN_NOTIMPLEMENTED;
  });
}

// epoch - span is an epoch, epoch - epoch a span in the left epoch's system.
PyObject* subtract(PyObject* left, PyObject* right) {
  return guarded([&]() -> PyObject* {
    const Epoch* epoch = value_if<Epoch>(left);
    if (epoch == nullptr) Py_RETURN_NOTIMPLEMENTED;
    if (const TimeSpan* span = value_if<TimeSpan>(right)) return into_python<Epoch>(epoch->sub_span(*span));
    if (const Epoch* other = value_if<Epoch>(right)) {
      auto span = epoch->difference(*other);
      if (!span) return raise_error(span.error());
      return into_python<TimeSpan>(*span);
    }
    return raise(PyExc_TypeError, "unsupported operand type for -: expected TimeSpan or ModifiedJulianDate");
  });
}

PyObject* as_float(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const Epoch* epoch = value_if<Epoch>(self);
    if (epoch == nullptr) return raise(PyExc_TypeError, "expected a ModifiedJulianDate");
    return PyFloat_FromDouble(epoch->as_mjd());
  });
}

ClassDef* describe() {
  return Class<Epoch>("ModifiedJulianDate", "norvane.time",
                      R"(An epoch: whole Modified Julian Date days plus nanoseconds, in a time system.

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
      .init({"days", "nanoseconds", "time_system"},
            [](std::int64_t days, std::int64_t nanoseconds, TimeSystem system) {
              return Epoch::normalized(days, nanoseconds, system);
            })
      .staticmethod("from_float", {"mjd", "time_system"},
                    [](double mjd, TimeSystem system) { return Epoch::from_float(mjd, system); },
                    R"(Epoch from a floating Modified Julian Date.

The fraction of the day is rounded to whole nanoseconds (halves away from zero). NaN gives
MJD 0; infinities and values beyond the representable range saturate.

Args:
    mjd (float): Modified Julian Date [days].
    time_system (TimeSystem): Time system the date is counted in.

Returns:
    ModifiedJulianDate: The epoch.)")
      .staticmethod("from_saal_ds50", {"ds50", "time_system"},
                    [](double ds50, TimeSystem system) { return Epoch::from_saal_ds50(ds50, system); },
                    R"(Epoch from days since 1950-01-00.0 (1949-12-31T00:00:00).

Args:
    ds50 (float): Days since 1950-01-00.0 [days].
    time_system (TimeSystem): Time system the count is in.

Returns:
    ModifiedJulianDate: The epoch (MJD = ds50 + 33 281).)")
      .staticmethod("from_gps_seconds", {"gps_seconds"},
                    [](double seconds) { return Epoch::from_gps_seconds(seconds); },
                    R"(Epoch from continuous GPS seconds.

Args:
    gps_seconds (float): Seconds since the GPS epoch 1980-01-06T00:00:00 [s].

Returns:
    ModifiedJulianDate: The epoch, tagged GPS.)")
      .staticmethod("from_year_doy", {"year", "day_of_year", "time_system"},
                    [](std::int32_t year, double doy, TimeSystem system) {
                      return Epoch::from_year_doy(year, doy, system);
                    },
                    R"(Epoch from a year and a fractional day of the year.

Day 1.0 is midnight starting 1 January (Gregorian calendar), day 1.5 its noon; see also
[`to_yydoy`][norvane.time.ModifiedJulianDate.to_yydoy].

Args:
    year (int): Gregorian calendar year.
    day_of_year (float): Day of the year, starting at 1.0 [days].
    time_system (TimeSystem): Time system of the date.

Returns:
    ModifiedJulianDate: The epoch.)")
      .staticmethod("from_iso", {"iso"},
                    [](std::string iso) { return Epoch::from_string_with_suffix(iso); },
                    R"(Epoch from ISO 8601 text with an optional time-system suffix.

Accepted: "YYYY-MM-DDTHH:MM:SS[.fraction]" (a blank may replace the "T"), followed by "Z" or
one of " UTC", " TAI", " TT", " UT1", " TDB", " GPS"; without a suffix the text is UTC.
Fractions beyond nanoseconds are cut; second 60 rolls into the next minute. Offsets such as
"+00:00" are not accepted.

Args:
    iso (str): The text; surrounding white space is ignored.

Returns:
    ModifiedJulianDate: The epoch in the suffix's time system.

Raises:
    ValueError: "Invalid ISO 8601 format: ..." for unreadable text.)")
      .staticmethod("from_calendar_components", {"components", "time_system"},
                    [](const CalendarComponents& c, TimeSystem system) {
                      return Epoch::from_calendar_components(c, system);
                    },
                    R"(Epoch from calendar components (proleptic Gregorian calendar).

Out-of-range fields carry into the date; the result saturates at the representable range.

Args:
    components (CalendarComponents): Date and time of day.
    time_system (TimeSystem): Time system of the components.

Returns:
    ModifiedJulianDate: The epoch.)")
      .staticmethod("from_datetime", {"dt"}, [](PyObject* dt) { return from_datetime(dt); },
                    R"(Epoch from a ``datetime.datetime``.

The datetime is converted to UTC first (a naive datetime is taken as local time, as Python
does); the result has microsecond resolution.

Args:
    dt (datetime.datetime): The instant.

Returns:
    ModifiedJulianDate: The UTC epoch.

Raises:
    TypeError: "Expected datetime.datetime instance" for any other object.
    ValueError: When the datetime's ISO text cannot be read.)")
      .staticmethod("now", {}, [] { return now(); },
                    R"(The current time.

Returns:
    ModifiedJulianDate: Now, as a UTC epoch with microsecond resolution.)")
      .method("to_system", {"time_system"},
              [](const Epoch& e, TimeSystem system) { return e.to_system(system); },
              R"(The same instant in another time system.

TAI is the hub: UTC needs the leap-second table, UT1 also the IERS finals 2000A table (both
loaded from the data directory on first use); TT, GPS and TDB follow by fixed offsets and the
TDB - TT series. Offsets are applied as whole nanoseconds.

Args:
    time_system (TimeSystem): Target time system.

Returns:
    ModifiedJulianDate: The converted epoch (this epoch itself when already in that system).

Raises:
    ValueError: When a required table is missing or does not cover the epoch.)")
      .method("to_tdb", {}, [](const Epoch& e) { return e.to_system(TimeSystem::TDB); },
              R"(The same instant in TDB.

Equivalent to ``to_system(TimeSystem.TDB)``; see
[`to_system`][norvane.time.ModifiedJulianDate.to_system].

Returns:
    ModifiedJulianDate: The TDB epoch.

Raises:
    ValueError: When a required table is missing or does not cover the epoch.)")
      .method("to_iso", {}, [](const Epoch& e) { return e.to_iso(); },
              R"(ISO 8601 text with nanoseconds and the time system.

Returns:
    str: "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" for UTC, else the text followed by a blank and the
    time-system name, in the epoch's own system (Julian calendar before 1582-10-15).)")
      .method("to_datetime", {}, [](const Epoch& e) { return to_datetime(e); },
              R"(The epoch as a timezone-aware ``datetime.datetime`` in UTC.

Nanoseconds below a microsecond are dropped.

Returns:
    datetime.datetime: The instant with ``tzinfo=datetime.timezone.utc``.

Raises:
    ValueError: "to_datetime() only supports UTC time system" for a non-UTC epoch, or the
    datetime constructor's own error for a year it cannot hold.)")
      .method("to_calendar_components", {}, [](const Epoch& e) { return e.to_calendar_components(); },
              R"(Calendar date and time of day in the epoch's own time system.

Returns:
    CalendarComponents: Gregorian from 1582-10-15 on, Julian before.)")
      .method("as_julian_date", {}, [](const Epoch& e) { return e.as_julian_date(); },
              R"(Julian date in the epoch's own time system.

Returns:
    float: MJD + 2 400 000.5 [days].)")
      .method("as_julian_centuries_past_j2000", {}, [](const Epoch& e) { return e.as_julian_centuries_past_j2000(); },
              R"(Julian centuries since J2000.0 in the epoch's own time system.

Returns:
    float: (MJD - 51 544.5) / 36 525 [Julian centuries].)")
      .method("to_yydoy", {}, [](const Epoch& e) { return e.to_yydoy(); },
              R"(Two-digit year and fractional day of the year.

Returns:
    tuple[int, float]: (year modulo 100, day of year starting at 1.0 [days]) in the epoch's
    own time system.)")
      .method("doy_and_local_solar_time", {"longitude"},
              [](const Epoch& e, double longitude) -> std::expected<std::pair<double, double>, std::string> {
                auto value = e.day_of_year_and_local_solar_time(longitude);
                if (value) return *value;
                // Tables that are loaded but do not reach the epoch say so in their own text.
                const ReferenceDataError& error = value.error();
                if (error.get_if<ReferenceDataError::LeapSecondsEntryNotFound>() != nullptr ||
                    error.get_if<ReferenceDataError::FinalsIndexOutOfBounds>() != nullptr) {
                  return std::unexpected(error.to_string());
                }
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
      .getter("days", [](const Epoch& e) { return e.days(); }, "Whole-day MJD component [days since 1858-11-17].")
      .getter("nanoseconds", [](const Epoch& e) { return e.nanoseconds(); },
              "Intra-day nanosecond component [ns; 0..86_400_000_000_000).")
      .getter("time_system", [](const Epoch& e) { return e.time_system(); }, "Time system of this epoch.")
      .getter("greenwich_angle", [](const Epoch& e) { return e.greenwich_angle(); },
              R"(Greenwich Mean Sidereal Time (GMST) angle.

The IAU 1982 mean sidereal time, 67 310.54841 s + 8 640 184.812866 s T + 0.093104 s T^2 -
6.2e-6 s T^3 plus the Earth's rotation, with T in Julian centuries of UT1 since J2000.0. The
epoch is converted to UT1 first, which needs the Earth-orientation (finals 2000A) data unless
it already is UT1.

Returns:
    float: GMST [rad; 0..2pi).

Raises:
    ValueError: When the UT1 conversion fails (missing or non-covering tables).)")
      .repr([](const Epoch& e) {
        return fmt::format("ModifiedJulianDate(days={}, nanoseconds={}, time_system='{}')", e.days(),
                           e.nanoseconds(), time_system_name(e.time_system()));
      })
      .str([](const Epoch& e) { return e.to_iso(); })
      .richcompare([](const Epoch& a, const Epoch& b, int op) -> std::optional<bool> {
        switch (op) {
          case Py_LT: return a < b;
          case Py_LE: return a <= b;
          case Py_EQ: return a == b;
          case Py_NE: return a != b;
          case Py_GT: return a > b;
          case Py_GE: return a >= b;
        }
        return std::nullopt;
      })
      .hash([](const Epoch& e) { return static_cast<std::uint64_t>(e.hash()); })
      .slot(Py_nb_add, reinterpret_cast<void*>(&add))
      .slot(Py_nb_subtract, reinterpret_cast<void*>(&subtract))
      .slot(Py_nb_float, reinterpret_cast<void*>(&as_float))
      .build();
}

}  // namespace
}  // namespace nv::py

NV_PY_DEFINE_CLASS(nv::ModifiedJulianDate, "ModifiedJulianDate", nv::py::describe)
