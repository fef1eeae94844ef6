/*
 * Binds the ephemeris table to Python: building it from states or OEM messages, editing it,
 * interpolated lookup, export as OEM or SP3, and sensor-access searches. The Python object holds a
 * SharedEphemeris handle; reads go through `->` or `get()`, while the three editing methods go
 * through `make_mut()`, where a table shared with copies is split off. Failures travel as
 * `std::expected` values and become Python exceptions at the edge. The exporters build their whole
 * text first and replace the file last, inside an `interruptible` block. Tables filled with
 * `push_teme_state` need `finalize_uniform_grid` after the last push.
 */
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/core/python.hpp"
#include "bindings/bodies/classes.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/geometry.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/schemas/classes.hpp"
#include "bindings/time/classes.hpp"
#include "core/format.hpp"
#include "data/atomic_file.hpp"
#include "elements/ephemeris.hpp"
#include "access/access_windows.hpp"
#include "elements/sp3_writer.hpp"

namespace nv::py {

// Only a failed file write is an operating-system error; every other SP3 failure is a value.
template <>
struct ErrorKind<Sp3Error> {
  // The Io alternative is created here in `to_sp3_file`, which wraps the text of a failed
  // `replace_file` in it. The result is one of the interpreter's own exception globals, so no
  // reference changes hands. The specialisation has to stay ahead of the code that turns an
  // Sp3Error into a Python error, since C++ requires it to be declared before its first use.
  static PyObject* exception(const Sp3Error& error) {
    return std::holds_alternative<Sp3Error::Io>(error.value) ? PyExc_OSError : PyExc_ValueError;
  }
};

namespace {

// States enter the table in TEME; one the frame chain cannot convert is kept as supplied.
CartesianState in_teme(const CartesianState& state) {
  auto converted = state.to_reference_frame(ReferenceFrame::TEME, PerformancePriority::Speed);
  // The fallback means this helper cannot fail, which the constructor relies on, as its lambda has
  // no error path. A state kept this way retains its own frame tag, and `in_frame_of` later takes
  // that tag as the frame of the table.
  return converted ? std::move(*converted) : state;
}

// A state for insertion into `table`, in the frame of its knots (TEME unless the table was built
// otherwise). One that cannot be brought there is refused: interpolating it with the other
// knots would read its axes as theirs.
std::expected<CartesianState, PythonError> in_frame_of(const Ephemeris& table, const CartesianState& state) {
  // The first knot speaks for the whole table. An empty table has no knot to ask, so the frame
  // falls back to TEME, and the size test must come before `frame(0)`.
  const ReferenceFrame frame = table.knots.empty() ? ReferenceFrame::TEME : table.knots.frame(0);
  // A matching frame skips the conversion altogether, so the numbers go in unaltered. It also lets
  // a state in a frame that cannot be converted join a table already held in that same frame.
  if (state.reference_frame == frame) return state;
  auto converted = state.to_reference_frame(frame, PerformancePriority::Speed);
  // The converter's own reason is kept and only prefixed with the two frame names, so the message
  // tells both what was attempted and why it failed.
  if (!converted)
    return std::unexpected(PythonError::from(converted.error().prefixed(
        fmt::format("cannot add a state in {} to an ephemeris in {}: ", reference_frame_name(state.reference_frame),
                    reference_frame_name(frame)))));
  return std::move(*converted);
}

// The `format` argument of to_oem_file: an OEMFormat, or "kvn" / "xml" in any case.
std::expected<OEMFormat, PythonError> oem_format(PyObject* format) {
  // The enum is tried first, so an OEMFormat member never reaches the text handling below.
  if (const OEMFormat* member = value_if<OEMFormat>(format)) return *member;
  std::string text;
  // The type check runs first and short-circuits, so `load` sees nothing but str objects. Both a
  // non-string and a string that cannot be loaded end in TypeError; an unknown word is left for
  // the ValueError at the end.
  if (!PyUnicode_Check(format) || !FromPy<std::string>::load(format, text))
    return std::unexpected(
        PythonError{PyExc_TypeError, "OEM format must be an OEMFormat or one of the strings \"kvn\" / \"xml\""});
  // Lowercases ASCII letters by hand, independent of the locale: 'K' is 75, and 75 - 65 + 97 gives
  // 107, 'k'. Bytes outside A to Z, including those of multi-byte UTF-8 characters, pass through.
  // The text is changed in place, so the error below quotes the lowered form: "JSON" is reported
  // as "json".
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // The comparison is exact after lowering, without trimming, so " kvn" with a leading space
  // counts as unknown.
  if (text == "kvn") return OEMFormat::KVN;
  if (text == "xml") return OEMFormat::XML;
  // Quoted as a string literal, control characters escaped, so the message stays one line.
  return std::unexpected(PythonError{
      PyExc_ValueError, "unknown OEM format " + format_debug_string(text) + "; expected \"kvn\" or \"xml\""});
}

// Replaces the file at `path` through a temporary sibling and a rename, so a write that fails
// part-way (a full disk, a file-size limit) leaves the previous file whole. The failure is the
// path and the operating system's error.
std::expected<void, std::string> replace_file(const std::string& path, std::string_view text) {
  auto written = data::atomic_file_write(path, std::span<const char>(text.data(), text.size()));
  // The message is complete as it stands, so callers pass it on without adding the path again.
  // They differ in the exception: `to_oem_file` raises it as a ValueError, `to_sp3_file` wraps it
  // in Sp3Error::Io and so raises OSError.
  if (!written) return std::unexpected(path + ": " + written.error().to_string());
  return {};
}

// Builds the message and serialises it in one step, so `to_oem_file` has a single error to handle.
// The message comes from the same `OEM::from_ephemeris` call as in `to_oem`, so both refuse the
// same tables, frames and time systems.
std::expected<std::string, CcsdsError> oem_text(const Ephemeris& ephemeris, ReferenceFrame frame,
                                                TimeSystem time_system, const NDMHeader& header,
                                                const std::string& object_id, OEMFormat format) {
  auto oem = OEM::from_ephemeris(ephemeris, frame, time_system, header, object_id);
  if (!oem) return std::unexpected(oem.error());
  // Every value other than XML is written as KVN. A further OEMFormat member would therefore come
  // out as KVN without complaint unless this choice is extended with it.
  return format == OEMFormat::XML ? oem->to_xml() : oem->to_kvn();
}

}  // namespace
}  // namespace nv::py

// A binding that changes the table must go through `make_mut()`, because `__copy__` returns the
// handle itself and the table behind it may belong to several Python objects. After `b =
// copy.copy(a)` with three knots, `a.add_state(s)` at a new epoch leaves `a` with four and `b`
// with three. `__deepcopy__` takes its own table at once instead of waiting for the first change.
NV_PY_CLASS(nv::SharedEphemeris, "Ephemeris", "elements") {
  return Class<SharedEphemeris>(R"(A time-ordered table of TEME states of one object, with interpolated lookup.

Lookups interpolate between the two knots around the epoch (quintic Hermite when both carry an
acceleration, cubic when both carry a velocity, otherwise linear in position) and return the
nearer end knot unchanged at or outside the span. An evenly spaced table, once finalised, finds
its bracket in constant time.

Copies made with ``copy.copy`` share the table until one of them changes it; a change through
one object is never seen through another. Ephemerides compare by identity.

Attributes:
    satellite_id (str): Identifier of the object.
    norad_id (int): Catalogue number; 99999 when none was supplied.
    number_of_states (int): Number of knots.
    epochs (list[ModifiedJulianDate]): Knot epochs, each in its own time system.
    epochs_days (list[float]): Knot epochs as days + nanoseconds / 86 400e9 [d].
    positions (list[float]): Knot positions, flat ``[x0, y0, z0, x1, ...]`` [km].
    velocities (list[float]): Knot velocities, flat, NaN for a knot without one [km/s].)")
      .init({"satellite_id", "state", arg("norad_id", none)},
            [](std::string satellite_id, const CartesianState& state, std::optional<std::int32_t> norad_id) {
              // The table starts with this one knot, and more arrive through `add_state` or
              // `push_teme_state`. The optional catalogue number is passed on as it is, whereas
              // `from_teme_states` fills in the default itself.
              return SharedEphemeris(Ephemeris::from_states(std::move(satellite_id), norad_id, in_teme(state), 1));
            })
      .staticmethod(
          "from_teme_states", {"satellite_id", "states", arg("norad_id", none)},
          [](std::string satellite_id, std::vector<CartesianState> states,
             std::optional<std::int32_t> norad_id) -> std::expected<SharedEphemeris, PythonError> {
            // This test and the order test below come before the list is moved into the table: the
            // order message still needs the states, and the code after them uses the built table
            // without checking it.
            if (states.empty())
              return std::unexpected(
                  PythonError{PyExc_ValueError, "cannot build an ephemeris from an empty state list"});
            // The result is an optional index, so a set value means a fault even if the index were
            // 0. Epochs of 0, 60 and 60 s are refused just as 0, 60 and 30 s are.
            // `push_teme_state` makes no such check, so order is assured here only for the states
            // handed over at construction.
            if (const auto k = first_knot_out_of_order(states))
              return std::unexpected(PythonError{
                  PyExc_ValueError,
                  "cannot build an ephemeris from states out of time order: " + knot_order_error(states, *k)});
            auto built = Ephemeris::from_states_placeholder_norad(std::move(satellite_id), std::move(states));
            // Overwrites the placeholder number that the builder left, so the caller's value wins
            // and 99999 stands only when None was given.
            built->norad_id = norad_id.value_or(99999);
            return SharedEphemeris(std::move(*built));
          },
          R"(An ephemeris holding the given TEME states as they are.

The states are neither converted nor sorted; the grid and the radius bounds are computed once.

Args:
    satellite_id (str): Identifier of the object.
    states (list[CartesianState]): Knots in strictly ascending epoch order, in TEME.
    norad_id (int | None): Catalogue number; None gives 99999.

Returns:
    Ephemeris: The new table.

Raises:
    ValueError: when ``states`` is empty or a state's epoch precedes or repeats the one before
        it.)")
      .method(
          "add_state", {"state"},
          [](SharedEphemeris& self, const CartesianState& state) -> std::expected<void, PythonError> {
            // The conversion comes before `make_mut()` and reads through `get()`. A refused state
            // thus leaves the table as it was and still shared with its copies, with no duplicate
            // made for nothing.
            auto knot = in_frame_of(self.get(), state);
            if (!knot) return std::unexpected(knot.error());
            // Splits the table from its copies if needed, then places the knot by epoch. With
            // knots at 0, 60 and 120 s, a state at 90 s becomes the third of four, while one at 60
            // s replaces the second and the count stays at three.
            self.make_mut().insert_state(std::move(*knot));
            return {};
          },
          R"(Inserts a state in epoch order, replacing a knot at the same epoch.

The state is converted to the frame of the knots first (TEME for a table built from TEME
states). The grid and radius bounds are updated; the continuous time line is dropped.

Args:
    state (CartesianState): The state to insert.

Raises:
    ValueError: when the state cannot be converted to the frame of the knots (a RIC state, or a
        conversion whose reference data is missing).)")
      .method(
          "push_teme_state", {"state"},
          [](SharedEphemeris& self, const CartesianState& state) { self.make_mut().push_state(state); },
          R"(Appends a TEME state after the last knot, without conversion or order check.

The OEM and SP3 writers refuse a table whose knots do not follow each other in time.

Call [`finalize_uniform_grid`][norvane.elements.Ephemeris.finalize_uniform_grid] after the last
push so that lookups on an evenly spaced table take the constant-time path.

Args:
    state (CartesianState): The state to append.)")
      .method(
          "finalize_uniform_grid", {}, [](SharedEphemeris& self) { ephemeris_grid_and_radius_bounds(self.make_mut()); },
          R"(Recomputes the uniform-grid description and the radius bounds from the knots.)")
      .method(
          "get_state_at_epoch", {"epoch"},
          [](const SharedEphemeris& self, const ModifiedJulianDate& epoch) { return self->state_at_epoch(epoch); },
          R"(The state at an epoch, interpolated between the bracketing knots.

Args:
    epoch (ModifiedJulianDate): The epoch of the lookup.

Returns:
    CartesianState | None: The interpolated state at ``epoch``, the knot itself at a knot epoch,
        the nearer end knot unchanged at or outside the span, None only for an empty table.)")
      .method(
          "get_states", {}, [](const SharedEphemeris& self) { return self->knots.to_vector(); },
          R"(Copies of the knots in stored order.

Returns:
    list[CartesianState]: The knots.)")
      .method(
          "get_epoch_range", {}, [](const SharedEphemeris& self) { return self->get_epoch_range(); },
          R"(The first and the last knot's epochs.

Returns:
    tuple[ModifiedJulianDate, ModifiedJulianDate] | None: The span, None when empty.)")
      .method(
          "covers_epoch", {"epoch"},
          [](const SharedEphemeris& self, const ModifiedJulianDate& epoch) { return self->covers_epoch(epoch); },
          R"(Whether the epoch lies within the span, ends included.

Epochs are ordered as stored (days, nanoseconds, time system), without conversion.

Args:
    epoch (ModifiedJulianDate): The epoch to test.

Returns:
    bool: True when the table is not empty and first <= ``epoch`` <= last.)")
      .method(
          "covers_range", {"start", "end"},
          [](const SharedEphemeris& self, const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
            // The two ends are tested independently and not against each other. For knots from 0
            // to 100 s, a start of 150 s with an end of 50 s gives True, since 150 >= 0 and 50 <=
            // 100; callers that need a proper interval must compare the ends themselves.
            return self->covers_range(start, end);
          },
          R"(Whether ``start`` is at or after the first knot and ``end`` at or before the last.

``start`` after ``end`` is not refused.

Args:
    start (ModifiedJulianDate): Start of the range.
    end (ModifiedJulianDate): End of the range.

Returns:
    bool: True when the table is not empty and both ends hold.)")
      .method(
          "radius_bounds", {}, [](const SharedEphemeris& self) { return self->radius_bounds(); },
          R"(The smallest and largest distance of the knots from the origin.

Returns:
    tuple[float, float] | None: (r_min, r_max) [km], None when empty.)")
      .method(
          "stitch", {"other"},
          [](const SharedEphemeris& self, const SharedEphemeris& other) {
            // The join runs with the interpreter lock released, so the lambda works on the C++
            // tables alone and hands a failure back as a value. Raising it in Python has to wait
            // until the lock is held again.
            return without_gil([&]() -> std::expected<SharedEphemeris, EphemerisError> {
              // Swapping the two arguments does not change which arc leads, since that goes by
              // start time. If one arc spans 0 to 100 s, the other 60 to 200 s, and they are
              // closest at 80 s, the result has the first arc's knots up to 80 s and the second's
              // after it. The result is a new table.
              auto joined = Ephemeris::stitch_states(self.get(), other.get());
              if (!joined) return std::unexpected(joined.error());
              return SharedEphemeris(std::move(*joined));
            });
          },
          R"(Joins two overlapping arcs of one object where they are closest.

The arc that starts first keeps its knots up to the epoch of least separation; the other
arc's knots after it follow. The identifiers come from the earlier arc.

Args:
    other (Ephemeris): The other arc.

Returns:
    Ephemeris: The joined table.

Raises:
    ValueError: when an arc is empty or the arcs do not overlap in time.)")
      .staticmethod(
          "from_oem", {"oem"}, [](const OEM& oem) { return oem_to_shared_ephemerides(oem); },
          R"(One ephemeris per segment of an OEM, in segment order.

States are converted to TEME; the satellite id is the segment's OBJECT_NAME and the NORAD id
99999. Covariance records are not carried.

Args:
    oem (OEM): The message.

Returns:
    list[Ephemeris]: The tables.

Raises:
    ValueError: for a center other than EARTH, a segment without states or a failed conversion.)")
      .staticmethod(
          "from_oem_file", {"path"},
          [](PathArg path) -> std::expected<std::vector<SharedEphemeris>, CcsdsError> {
            // Only reading and parsing the file happen without the interpreter lock. The
            // conversion to tables below runs after the lock has been taken back.
            auto oem = without_gil([&] { return OEM::from_file(path.str()); });
            if (!oem) return std::unexpected(oem.error());
            // Uses the same helper as `from_oem`, so a file and an already parsed message give the
            // same tables and the same refusals.
            return oem_to_shared_ephemerides(*oem);
          },
          R"(One ephemeris per segment of an OEM file in either notation.

Args:
    path (str): The KVN or XML file.

Returns:
    list[Ephemeris]: The tables, as ``from_oem``.

Raises:
    ValueError: when the path holds a NUL character; when the file cannot be read, is not a
        regular file, is larger than 512 MiB or is not UTF-8 (the text names the path); or
        when its message is refused or cannot be converted.)")
      .method(
          "to_oem", {"frame", "time_system", "header", "object_id"},
          [](const SharedEphemeris& self, ReferenceFrame frame, TimeSystem time_system, NDMHeader header,
             std::string object_id) {
            // The header and the id are by-value parameters captured by reference; they live until
            // `interruptible` returns, which covers the whole conversion. The result has two
            // layers, an interruption outside and the refusal of the message inside, and both are
            // passed on to the binding layer as they are.
            return interruptible(
                [&] { return OEM::from_ephemeris(self.get(), frame, time_system, header, object_id); });
          },
          R"(The knots as a single-segment OEM.

Args:
    frame (ReferenceFrame): TEME, ITRF, J2000 or GCRS.
    time_system (TimeSystem): The time system of the written epochs.
    header (NDMHeader): The message header, copied.
    object_id (str): The segment's OBJECT_ID.

Returns:
    OEM: The message; interpolation Hermite of degree 5 when every knot has an acceleration,
    else 3.

Raises:
    ValueError: for an empty table, PEF or RIC, a failed frame or time conversion, or knots
        that do not follow each other in time (pushed out of order or at one instant; compared
        as instants whatever system each epoch is tagged in).
    KeyboardInterrupt: on Ctrl-C; no message is made.)")
      .method(
          "to_oem_file", {"path", "frame", "time_system", "header", "object_id", "format"},
          [](const SharedEphemeris& self, PathArg path, ReferenceFrame frame, TimeSystem time_system, NDMHeader header,
             std::string object_id, PyObject* format) -> std::expected<void, PythonError> {
            // The format is settled first, so a wrong one raises before any knot is converted or
            // the file is touched. It also keeps the `PyObject*` out of the interruptible block,
            // which then needs only the plain `chosen` value.
            auto resolved = oem_format(format);
            if (!resolved) return std::unexpected(resolved.error());
            const OEMFormat chosen = *resolved;
            // The sense of the inner value is reversed: a string means failure and `nullopt` means
            // success. The outer `std::expected` reports an interruption, so the two kinds of
            // failure stay apart and can raise different exceptions.
            auto failure = interruptible([&]() -> std::optional<std::string> {
              // The complete text exists before the file is replaced, so a refused conversion
              // never gets as far as the path.
              auto text = oem_text(self.get(), frame, time_system, header, object_id, chosen);
              if (!text) return text.error().to_string();
              if (auto written = replace_file(path.str(), *text); !written) return written.error();
              return std::nullopt;
            });
            // The outer layer must be tested before `*failure` is read, because after an
            // interruption there is no inner value.
            if (!failure) return std::unexpected(failure.error());
            // A refused conversion and a failed write share this branch. On a full disk the inner
            // string is the path, ": " and the system's reason, and it is raised as ValueError,
            // unlike the OSError of `to_sp3_file`.
            if (*failure) return std::unexpected(PythonError{PyExc_ValueError, **failure});
            return {};
          },
          R"(Writes the knots as a single-segment OEM file, replacing it.

Args:
    path (str): The file to create or replace. The message is written to a temporary file
        beside it and renamed over it, so a failed write leaves any previous file as it was.
    frame (ReferenceFrame): TEME, ITRF, J2000 or GCRS.
    time_system (TimeSystem): The time system of the written epochs.
    header (NDMHeader): The message header, copied.
    object_id (str): The segment's OBJECT_ID.
    format (OEMFormat | str): ``OEMFormat.KVN`` or ``OEMFormat.XML``, or the string ``"kvn"``
        or ``"xml"`` in any case.

Raises:
    TypeError: when ``format`` is neither an OEMFormat nor a str.
    ValueError: for an unknown format string, a refused conversion, a path holding a NUL
        character, or a failed write (the path, ": " and the operating system's error).
    KeyboardInterrupt: on Ctrl-C; the file is left as it was.)")
      .method(
          "to_sp3_string", {"sat_id"},
          [](const SharedEphemeris& self, std::string sat_id) {
            // The writer is given the knots and the caller's `sat_id` alone; the table's own
            // `satellite_id` and `norad_id` play no part in the document.
            return interruptible([&] { return write_sp3(self->knots, sat_id); });
          },
          R"(The knots as an SP3-c orbit document for one satellite.

Every knot becomes one epoch in GPS time, with its position in km and velocity in dm/s,
rotated from TEME to ITRF at its own epoch (ITRF knots are written unchanged). The clock
fields carry the SP3 bad-value sentinel.

Args:
    sat_id (str): The three-character satellite identifier, e.g. ``"L01"``.

Returns:
    str: The document, every line ending with a line feed.

Raises:
    ValueError: when ``sat_id`` is not three characters, the table is empty, a knot has no
        velocity or a non-finite value, an epoch cannot be converted to GPS time, a knot
        cannot be rotated to ITRF, a position or velocity is too wide for its 14-column
        field (1e7 km or more, or -1e6 km or less), or the knots do not follow each other in
        time (pushed out of order or at one instant).
    KeyboardInterrupt: on Ctrl-C; no document is made.)")
      .method(
          "to_sp3_bytes", {"sat_id"},
          [](const SharedEphemeris& self, std::string sat_id) -> std::expected<PyObject*, PythonError> {
            // Produces the same document as `to_sp3_string`, but the Python object is built by
            // hand because the result has to be bytes and not str.
            auto written = interruptible([&] { return write_sp3(self->knots, sat_id); });
            // Two layers are unwrapped in turn: first an interruption, then a refusal by the
            // writer. Reading `*written` is valid only once the first test has passed.
            if (!written) return std::unexpected(written.error());
            auto& text = *written;
            if (!text) return std::unexpected(PythonError::from(text.error()));
            // Copies the text into a new bytes object, so `text` may be destroyed on return. The
            // explicit length keeps every byte without relying on a terminator. The call needs the
            // interpreter lock, hence its place after the interruptible block. If the allocation
            // fails it returns null with MemoryError already set.
            return PyBytes_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
          },
          R"(The SP3-c document of ``to_sp3_string`` as UTF-8 bytes.

Args:
    sat_id (str): The three-character satellite identifier.

Returns:
    bytes: The encoded document.

Raises:
    ValueError: as ``to_sp3_string``.)")
      .method(
          "to_sp3_file", {"path", "sat_id"},
          [](const SharedEphemeris& self, PathArg path, std::string sat_id) {
            // The lambda names its return type because its branches yield different things: a
            // writer's error, an Io error or an empty success. All of them fit one Sp3Error
            // channel, and the alternative held decides the Python exception.
            return interruptible([&]() -> std::expected<void, Sp3Error> {
              auto text = write_sp3(self->knots, sat_id);
              if (!text) return std::unexpected(text.error());
              // The document is finished before the path is touched, so a refused table leaves an
              // existing file alone. Wrapping the message in Io is what makes this failure an
              // OSError; any other alternative would raise ValueError.
              if (auto written = replace_file(path.str(), *text); !written)
                return std::unexpected(Sp3Error::Io{written.error()});
              return {};
            });
          },
          R"(Writes the SP3-c document of ``to_sp3_string`` to a file, replacing it.

Args:
    path (str): The file to create or replace. The document is written to a temporary file
        beside it and renamed over it, so a failed write leaves any previous file as it was.
    sat_id (str): The three-character satellite identifier.

Raises:
    ValueError: as ``to_sp3_string``, or when the path holds a NUL character.
    OSError: when the file cannot be written (the path, ": " and the operating system's
        error).
    KeyboardInterrupt: on Ctrl-C; the file is left as it was.)")
      .method(
          "get_inertial_sensor_access", {"bore", "target", "constraints"},
          [](const SharedEphemeris& self, const TopocentricElements& bore, const SharedEphemeris& target,
             const SensorConstraints& constraints) {
            // The three access methods run the same search and differ in what they wrap as the
            // bore. The method is registered with `interruptible_call`, so the body calls the
            // search directly with no `interruptible` block of its own. With knots from 0 to 600 s
            // here and from 300 to 900 s for the target, the scan covers 300 to 600 s.
            return ephemeris_sensor_access(self.get(), AccessBoreInput{bore}, target.get(), constraints);
          },
          R"(The windows in which a sensor on this object with a fixed inertial bore sees a target.

The scan covers the overlap of the two tables: the gates are sampled once a minute and every
change of access between two samples is refined to the crossing epoch.

Args:
    bore (TopocentricElements): The bore; its ``right_ascension`` and ``declination`` must be set.
    target (Ephemeris): The observed object.
    constraints (SensorConstraints): The gates of the sensor.

Returns:
    SensorAccessReport: The windows in time order over the searched overlap (``end`` precedes
    ``start`` when the tables do not overlap; there are then no windows).

Raises:
    ValueError: "inertial bore requires right_ascension and declination", "observer ephemeris
        is empty", "target ephemeris is empty", or a failed sampling of the span.)",
          interruptible_call)
      .method(
          "get_horizon_sensor_access", {"bore", "target", "constraints"},
          [](const SharedEphemeris& self, const HorizonElements& bore, const SharedEphemeris& target,
             const SensorConstraints& constraints) {
            // The bore is given as angles in this object's local horizon frame, so its direction
            // in space follows the object along the arc, whereas the inertial variant holds one
            // direction throughout.
            return ephemeris_sensor_access(self.get(), AccessBoreInput{bore}, target.get(), constraints);
          },
          R"(The windows in which a sensor on this object with a fixed local bore sees a target.

Args:
    bore (HorizonElements): The bore's ``azimuth`` and ``elevation`` in this object's local
        horizon frame.
    target (Ephemeris): The observed object.
    constraints (SensorConstraints): The gates of the sensor.

Returns:
    SensorAccessReport: As ``get_inertial_sensor_access``.

Raises:
    ValueError: "observer ephemeris is empty", "target ephemeris is empty", or a failed
        sampling of the span.)",
          interruptible_call)
      .method(
          "get_target_sensor_access", {"primary_target", "secondary_target", "constraints"},
          [](const SharedEphemeris& self, const SharedEphemeris& primary_target,
             const SharedEphemeris& secondary_target, const SensorConstraints& constraints) {
            // The bore holds a pointer to the primary table and not a copy, so that table must
            // outlive the search; the reference parameter keeps it in place for the call. The
            // roles must not be swapped: the primary only steers the bore, while the secondary is
            // the scanned target, so "target ephemeris is empty" refers to the secondary.
            return ephemeris_sensor_access(self.get(), AccessBoreInput{&primary_target.get()}, secondary_target.get(),
                                           constraints);
          },
          R"(The windows in which a sensor on this object tracking one target sees another.

Args:
    primary_target (Ephemeris): The tracked object the bore follows (outside its span, its
        nearer end knot); without states there is no bore and so no window.
    secondary_target (Ephemeris): The object whose windows are reported.
    constraints (SensorConstraints): The gates of the sensor.

Returns:
    SensorAccessReport: As ``get_inertial_sensor_access``.

Raises:
    ValueError: "observer ephemeris is empty", "target ephemeris is empty", or a failed
        sampling of the span.)",
          interruptible_call)
      .method(
          "__copy__", {}, [](const SharedEphemeris& self) { return self; },
          R"(A new object sharing this table until either changes it.)")
      .method(
          "__deepcopy__", {"_memo"}, [](const SharedEphemeris& self, PyObject*) { return self.deep_copy(); },
          R"(A new object with its own copy of the table.)")
      .getter(
          "satellite_id", [](const SharedEphemeris& self) { return self->satellite_id; }, "Identifier of the object.")
      .getter(
          "norad_id", [](const SharedEphemeris& self) { return self->norad_id; },
          "Catalogue number; 99999 when none was supplied.")
      .getter(
          "number_of_states", [](const SharedEphemeris& self) { return self->knots.size(); }, "Number of knots.")
      .getter(
          "epochs",
          [](const SharedEphemeris& self) {
            std::vector<ModifiedJulianDate> out;
            out.reserve(self->knots.size());
            // Epochs are handed out without conversion, so a table with mixed time systems gives a
            // mixed list, and its entries need a common system before they are subtracted.
            for (std::size_t k = 0; k < self->knots.size(); ++k) out.push_back(self->knots.epoch(k));
            return out;
          },
          "Knot epochs in stored order, each in its own time system.")
      .getter(
          "epochs_days",
          [](const SharedEphemeris& self) {
            std::vector<double> out;
            out.reserve(self->knots.size());
            for (std::size_t k = 0; k < self->knots.size(); ++k) {
              const ModifiedJulianDate epoch = self->knots.epoch(k);
              // Both counts are cast before dividing; in integer arithmetic half a day, 43 200e9
              // over 86 400e9, would become 0. Day 60000 with 43 200e9 ns gives 60000.5. Near that
              // size neighbouring doubles lie about 7.3e-12 d apart, some 0.6 microseconds, so
              // `epochs` is the getter to use where nanoseconds matter.
              out.push_back(static_cast<double>(epoch.days()) +
                            static_cast<double>(epoch.nanoseconds()) / static_cast<double>(NANOSECONDS_PER_DAY));
            }
            return out;
          },
          "Knot epochs as days + nanoseconds / 86 400e9, each in its own time system [d].")
      .getter(
          "positions",
          [](const SharedEphemeris& self) {
            std::vector<double> out;
            out.reserve(3 * self->knots.size());
            for (std::size_t k = 0; k < self->knots.size(); ++k) {
              const CartesianVector p = self->knots.position(k);
              // Knot k fills the entries 3k to 3k + 2, so the y of knot 2 is entry 7. The values
              // are in the frame the knots are stored in; nothing is rotated here.
              out.insert(out.end(), {p.x, p.y, p.z});
            }
            return out;
          },
          "Knot positions as one flat list [x0, y0, z0, x1, ...] [km].")
      .getter(
          "velocities",
          [](const SharedEphemeris& self) {
            // Stands in for a missing velocity so that the list keeps three entries per knot and
            // lines up with `positions`. Of three knots with the middle one lacking a velocity,
            // entries 3 to 5 are NaN and the list still has nine. NaN is unequal even to itself,
            // so readers have to use an isnan test.
            constexpr double nan = std::numeric_limits<double>::quiet_NaN();
            std::vector<double> out;
            out.reserve(3 * self->knots.size());
            for (std::size_t k = 0; k < self->knots.size(); ++k) {
              // Tests whether a velocity is present, not whether it is non-zero: a stored velocity
              // of zero is written as three zeros and stays distinct from a missing one.
              if (const auto v = self->knots.velocity(k))
                out.insert(out.end(), {v->x, v->y, v->z});
              else
                out.insert(out.end(), {nan, nan, nan});
            }
            return out;
          },
          "Knot velocities as one flat list [vx0, vy0, vz0, ...], NaN for a knot without one [km/s].");
}
