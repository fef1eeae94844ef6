/*
 * Binds the OEM message and the parts read out of it. Text, a file or an ephemeris becomes a
 * message through a static method, and the message goes back out as KVN, XML or one ephemeris per
 * segment. In between, Python reads segments, metadata and covariance records through properties;
 * none of these classes has a constructor or a setter. Reading, building and writing run inside
 * `interruptible`, while the conversion to ephemerides runs with the interpreter lock released and
 * wraps its tables afterwards.
 */
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/core/class.hpp"
#include "bindings/core/eigen.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/core/python.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/schemas/classes.hpp"
#include "bindings/time/classes.hpp"
#include "schemas/ccsds/oem.hpp"

namespace nv::py {
namespace {

// Wraps plain tables in SharedEphemeris, the handle type that `from_ephemeris` also takes, and
// keeps their order. The vector comes by value so that a caller can give it up and its tables can
// be moved. An empty vector gives an empty result.
std::vector<SharedEphemeris> shared(std::vector<Ephemeris> ephemerides) {
  std::vector<SharedEphemeris> out;
  out.reserve(ephemerides.size());
  // The reference must stay non-const: std::move on a const element would fall back to a copy of
  // the table.
  for (auto& ephemeris : ephemerides) out.emplace_back(std::move(ephemeris));
  return out;
}

}  // namespace

// Works in two steps, converting without the interpreter lock and wrapping once it is held again.
// A failure comes back as a CcsdsError value, not as a Python exception, so C++ callers can handle
// it themselves; the `to_ephemerides` method passes it on to the binding layer.
std::expected<std::vector<SharedEphemeris>, CcsdsError> oem_to_shared_ephemerides(const OEM& oem) {
  // The lambda may use no Python object, since the lock is released while it runs. The message is
  // held by reference and must outlive the call. Other Python threads can run meanwhile, but the
  // bound class has no setter through which they could change it.
  auto ephemerides = without_gil([&] { return oem.to_ephemerides(); });
  // The result is all or nothing: on an error no list is returned, not even for the segments that
  // would convert.
  if (!ephemerides) return std::unexpected(ephemerides.error());
  return shared(std::move(*ephemerides));
}

}  // namespace nv::py

// The four readers are written out here instead of coming from `add_message_readers`, whose
// lambdas call the message directly. Here each call sits inside `interruptible`, which the
// documented KeyboardInterrupt depends on, so a change to the shared helper does not reach this
// class.
NV_PY_CLASS(nv::OEM, "OEM", "schemas") {
  // The lambdas capture their arguments by reference, so text and paths must stay alive until
  // `interruptible` returns. They return its result as it is and leave the unpacking to the
  // binding layer. For `covariance_at_epoch`, take records at epochs 10, 20, 20 and 30: a query at
  // 25 gives the second record at 20, and a query at 5 gives None.
  return Class<OEM>(R"(A CCSDS Orbit Ephemeris Message: a header and one or more tabulated trajectories.

Messages come from the readers (KVN, XML or either) and from ``from_ephemeris``; the class
has no constructor. Every property returns a copy, so changing it leaves the message unchanged.

Attributes:
    header (NDMHeader): The message header.
    segments (list[OEMSegment]): The trajectories in document order.)")
      .staticmethod(
          "from_kvn", {"text"},
          [](std::string_view text) { return interruptible([&] { return OEM::from_kvn(text); }); },
          R"(Reads a message in key-value notation.

A covariance record's lower triangle may be given as its 21 keyword lines or as six rows of
bare numbers (row k holding k values) after its EPOCH and COV_REF_FRAME; the writers use the
keyword lines.

Args:
    text (str): The KVN text.

Returns:
    OEM: The message.

Raises:
    ValueError: at the first syntax error, missing field or invalid value.
    KeyboardInterrupt: on Ctrl-C.)")
      .staticmethod(
          "from_xml", {"text"},
          [](std::string_view text) { return interruptible([&] { return OEM::from_xml(text); }); },
          R"(Reads a message in NDM/XML notation.

Args:
    text (str): The XML document.

Returns:
    OEM: The message.

Raises:
    ValueError: for malformed XML and for everything the KVN reader refuses.
    KeyboardInterrupt: on Ctrl-C.)")
      .staticmethod(
          "from_str_any", {"text"},
          [](std::string_view text) { return interruptible([&] { return OEM::from_str_any(text); }); },
          R"(Reads a message in either notation.

XML when the first character after byte-order marks and white space is ``<``, else KVN.

Args:
    text (str): The message text.

Returns:
    OEM: The message.

Raises:
    ValueError: as the chosen reader.
    KeyboardInterrupt: on Ctrl-C.)")
      .staticmethod(
          "from_file", {"path"}, [](PathArg path) { return interruptible([&] { return OEM::from_file(path.str()); }); },
          R"(Reads a message file in either notation.

Args:
    path (str): The file to read (UTF-8).

Returns:
    OEM: The message.

Raises:
    ValueError: when the path holds a NUL character; when the file cannot be read, is not a
        regular file or is not UTF-8 ("cannot read message file {path}: " and the reason);
        when it is larger than 512 MiB ("invalid value {path} for message file: ..."); or when
        its message is refused.
    KeyboardInterrupt: on Ctrl-C.)")
      .staticmethod(
          "from_ephemeris", {"ephemeris", "frame", "time_system", "header", "object_id"},
          [](const SharedEphemeris& ephemeris, ReferenceFrame frame, TimeSystem time_system, const NDMHeader& header,
             std::string object_id) {
            // The shared handle is opened with `get()` inside the lambda, and the parameters
            // captured by reference belong to the enclosing call, which waits for the result.
            return interruptible(
                [&] { return OEM::from_ephemeris(ephemeris.get(), frame, time_system, header, object_id); });
          },
          R"(A single-segment message holding an ephemeris's knots.

The knots are converted to ``frame`` and their epochs to ``time_system``; the segment's center
is EARTH and its interpolation Hermite of degree 5 when every knot has an acceleration, else 3.

Args:
    ephemeris (Ephemeris): The TEME table.
    frame (ReferenceFrame): TEME, ITRF, J2000 or GCRS.
    time_system (TimeSystem): The time system of the written epochs.
    header (NDMHeader): The message header, copied.
    object_id (str): The OBJECT_ID of the segment.

Returns:
    OEM: The message.

Raises:
    ValueError: for an empty ephemeris, PEF or RIC, a failed frame or time conversion, or
        knots that do not follow each other in time.
    KeyboardInterrupt: on Ctrl-C.)")
      .method(
          "to_kvn", {}, [](const OEM& self) { return interruptible([&] { return self.to_kvn(); }); },
          R"(The message in key-value notation.

Returns:
    str: The text, ending with a line feed.

Raises:
    ValueError: for a non-finite number or a frame without a message label, or a text field (name,
        comment, originator...) holding a line break or a control character.
    KeyboardInterrupt: on Ctrl-C.)")
      .method(
          "to_xml", {}, [](const OEM& self) { return interruptible([&] { return self.to_xml(); }); },
          R"(The message in NDM/XML notation.

Returns:
    str: The document with its XML prolog, ending with a line feed.

Raises:
    ValueError: for a non-finite number or a frame without a message label, or a text field (name,
        comment, originator...) holding a line break or a control character.
    KeyboardInterrupt: on Ctrl-C.)")
      .method(
          "to_ephemerides", {}, [](const OEM& self) { return oem_to_shared_ephemerides(self); },
          R"(One TEME ephemeris per segment, in segment order.

Returns:
    list[Ephemeris]: The tables; NORAD id 99999, the OBJECT_NAME as satellite id.

Raises:
    ValueError: for a center other than EARTH, a segment without states or a failed conversion.)")
      .method<&OEM::covariance_at_epoch>("covariance_at_epoch", {"epoch"},
                                         R"(The covariance record in force at an epoch.

Args:
    epoch (ModifiedJulianDate): The query epoch.

Returns:
    OEMCovarianceRecord | None: The record with the latest epoch at or before ``epoch`` (the
    last in document order among equal epochs), or None.)")
      .getter<&OEM::header>("header", "The message header.")
      .getter<&OEM::segments>("segments", "The trajectories in document order.");
}

// Reading a list property hands back a copy, so `oem.segments[0].states` copies the segments and
// then the states. Code that loops over states should keep the list in a variable first.
NV_PY_CLASS(nv::OEMSegment, "OEMSegment", "schemas") {
  // The states stay in the frame and time system the metadata names, whereas `to_ephemerides`
  // gives TEME tables; numbers from the two are not directly comparable when the segment uses
  // another frame.
  return Class<OEMSegment>(R"(One trajectory of an OEM: metadata, states and covariance records.

Attributes:
    metadata (OEMMetadata): The segment's metadata.
    states (list[CartesianState]): The states in the segment's frame and time system.
    covariance_records (list[OEMCovarianceRecord]): The covariance records in document order.)")
      .getter<&OEMSegment::metadata>("metadata", "The segment's metadata.")
      .getter<&OEMSegment::states>("states", "The states in the segment's frame and time system.")
      .getter<&OEMSegment::covariance_records>("covariance_records", "The covariance records in document order.");
}

// Optional members such as `ref_frame_epoch` use the same getter form as the required ones and
// read as None when absent. Only `interpolation` needs a lambda, because its stored pair is handed
// out as a tuple.
NV_PY_CLASS(nv::OEMMetadata, "OEMMetadata", "schemas") {
  return Class<OEMMetadata>(R"(The metadata block of an OEM segment.

Attributes:
    comments (list[str]): The block's COMMENT lines.
    object_name (str): OBJECT_NAME as written.
    object_id (str): OBJECT_ID as written.
    center_name (str): CENTER_NAME as written.
    reference_frame (ReferenceFrame): The frame of the states.
    ref_frame_epoch (ModifiedJulianDate | None): REF_FRAME_EPOCH, if any.
    time_system (TimeSystem): The time system of every epoch of the segment.
    start_time (ModifiedJulianDate): START_TIME.
    useable_start_time (ModifiedJulianDate | None): USEABLE_START_TIME, if any.
    useable_stop_time (ModifiedJulianDate | None): USEABLE_STOP_TIME, if any.
    stop_time (ModifiedJulianDate): STOP_TIME.
    interpolation (tuple[InterpolationMethod, int] | None): The method and degree, if any.)")
      .getter<&OEMMetadata::comments>("comments", "The block's COMMENT lines.")
      .getter<&OEMMetadata::object_name>("object_name", "OBJECT_NAME as written.")
      .getter<&OEMMetadata::object_id>("object_id", "OBJECT_ID as written.")
      .getter<&OEMMetadata::center_name>("center_name", "CENTER_NAME as written.")
      .getter<&OEMMetadata::reference_frame>("reference_frame", "The frame of the states.")
      .getter<&OEMMetadata::ref_frame_epoch>("ref_frame_epoch", "REF_FRAME_EPOCH, if any.")
      .getter<&OEMMetadata::time_system>("time_system", "The time system of every epoch of the segment.")
      .getter<&OEMMetadata::start_time>("start_time", "START_TIME.")
      .getter<&OEMMetadata::useable_start_time>("useable_start_time", "USEABLE_START_TIME, if any.")
      .getter<&OEMMetadata::useable_stop_time>("useable_stop_time", "USEABLE_STOP_TIME, if any.")
      .getter<&OEMMetadata::stop_time>("stop_time", "STOP_TIME.")
      .getter(
          "interpolation",
          [](const OEMMetadata& m) -> std::optional<std::tuple<InterpolationMethod, std::uint32_t>> {
            // This test has to come before the `->` below, which is undefined on an empty
            // optional. The lambda spells out its return type because its two returns, nullopt and
            // a tuple, would not deduce to one type.
            if (!m.interpolation) return std::nullopt;
            // Method and degree travel together, so Python sees both or None. A message built from
            // an ephemeris whose knots all have accelerations gives the Hermite method with 5.
            return std::tuple{m.interpolation->first, m.interpolation->second};
          },
          "The interpolation method and degree, if any.");
}

// The type is asked of the matrix at each read and not kept beside it, so `covariance_type` cannot
// disagree with `covariance`.
NV_PY_CLASS(nv::OEMCovarianceRecord, "OEMCovarianceRecord", "schemas") {
  // Units follow the axes of each element, counted from 0: (0, 0) pairs x with x in km², (0, 3)
  // pairs x with vx in km²/s, and (3, 3) pairs vx with vx in km²/s².
  return Class<OEMCovarianceRecord>(R"(One covariance of an OEM segment at one epoch.

Attributes:
    epoch (ModifiedJulianDate): The record's epoch, in the segment's time system.
    covariance (CovarianceMatrix): The symmetric 6x6 matrix, axes x, y, z, vx, vy, vz or their
        RIC counterparts [km², km²/s, km²/s²].
    covariance_type (CovarianceType): The axes of the matrix (that of ``covariance``).)")
      .getter<&OEMCovarianceRecord::epoch>("epoch", "The record's epoch, in the segment's time system.")
      .getter<&OEMCovarianceRecord::covariance>("covariance", "The symmetric 6x6 matrix [km², km²/s, km²/s²].")
      .getter(
          "covariance_type", [](const OEMCovarianceRecord& r) { return r.covariance.covariance_type(); },
          "The axes of the matrix.");
}
