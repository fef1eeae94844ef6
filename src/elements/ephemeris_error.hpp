// The error of reading, writing and combining ephemerides. Each variant has one display text,
// its message; at the Python boundary it becomes ValueError with that text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "core/reference_data_error.hpp"

namespace nv {

namespace detail {
struct EphemerisErrorCases {
  // A file that cannot be opened or read: the operating system's text (or the reader's, for a
  // stream that is not valid UTF-8).
  struct Io {
    std::string message;
  };
  // An epoch that cannot be converted.
  struct Time {
    ReferenceDataError error;
  };
  // No $$SOE/$$EOE data section, or too little in it.
  struct MissingSection {};
  // The Earth-orientation table the records are checked against cannot be loaded.
  struct EarthOrientationUnavailable {
    ReferenceDataError error;
  };
  // No record of a vector table lies inside the Earth-orientation table: the records' first and
  // last epochs (TDB) and the table's first and last days (UTC), as modified Julian dates.
  struct OutsideEarthOrientation {
    double first_record_mjd;
    double last_record_mjd;
    std::int64_t first_eop_mjd;
    std::int64_t last_eop_mjd;
  };
  struct InvalidRecord {};
  // "Epoch out of range: {epoch} not in [{first}, {last}]"
  struct EpochOutOfRange {
    double epoch;
    double first;
    double last;
  };
  struct FrameTransform {
    std::string message;
  };
  // Arcs that are empty or do not overlap in time.
  struct CannotStitch {};
  // A vector table whose records do not keep the step of its first two: the table's constant-
  // time lookup would send every epoch after the break to the wrong record. `record` counts
  // from 1 in file order.
  struct UnevenSpacing {
    std::size_t record;
    double interval_seconds;
    double step_seconds;
  };

  using Variant = std::variant<Io, Time, MissingSection, InvalidRecord, EpochOutOfRange, FrameTransform, CannotStitch,
                               UnevenSpacing, EarthOrientationUnavailable, OutsideEarthOrientation>;
};
}  // namespace detail

struct EphemerisError : ErrorVariant<detail::EphemerisErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string to_string() const;
};

// A message, record or span the ephemeris cannot be read or combined from.
inline Error::Kind error_kind(const EphemerisError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
