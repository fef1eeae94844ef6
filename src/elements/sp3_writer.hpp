// The SP3-c orbit document of one satellite's knots: a fixed 22-line header, then per knot an
// epoch line (GPS time), a position record (ITRF, km) and a velocity record (ITRF, dm/s), then
// "EOF". TEME knots are rotated to ITRF at their own epochs; there is no resampling.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "core/reference_data_error.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/ephemeris_knots.hpp"

namespace nv {

namespace detail {
struct Sp3ErrorCases {
  struct InvalidSatelliteId {
    std::string sat_id;
  };
  // An identifier holding a line break or another control character: written into every
  // record, it would start records of its own ("\n*\n" makes an epoch line).
  struct UnprintableSatelliteId {
    std::string sat_id;
  };
  struct NoStates {};
  struct EpochConversion {
    ReferenceDataError error;
  };
  // The reason text follows the message prefix.
  struct FrameConversion {
    std::string reason;
  };
  // A knot the format cannot carry faithfully: writing zeros or "NaN" would pass for data.
  struct MissingVelocity {
    std::size_t index;
  };
  struct NonFinite {
    std::size_t index;
  };
  // A value wider than its 14-column field (a position of 1e7 km or more, or -1e6 km or less):
  // it would run into the field before it, and column readers would read other numbers.
  struct FieldOverflow {
    std::size_t index;
    std::string field;  // "position x", "velocity z", ...
    double value;       // in the record's unit
    std::string_view unit;
  };
  struct Io {
    std::string message;
  };
  // The writing was ended by a stop request (Ctrl-C); no document is returned.
  struct Interrupted {};
  // Knots that do not follow each other in time (appended without an order check): an SP3
  // reader takes the records as a time series and would refuse or misread them.
  struct OutOfOrder {
    std::string detail;  // "state 3 at <epoch> repeats the epoch of state 2"
  };

  using Variant = std::variant<InvalidSatelliteId, UnprintableSatelliteId, NoStates, EpochConversion, FrameConversion,
                               MissingVelocity, NonFinite, FieldOverflow, Io, Interrupted, OutOfOrder>;
};
}  // namespace detail

struct Sp3Error : ErrorVariant<detail::Sp3ErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string to_string() const;
};

// `sat_id` must be exactly three characters (Unicode scalar values), none of them a control
// character (C0, DEL, C1) or a line or paragraph separator. Checks run in the order:
// identifier, no knots, first epoch to GPS, the knots' time order, then knot by knot (epoch to GPS, velocity present,
// finite values, frame, then every written value fitting its field). The first failure returns
// no text.
std::expected<std::string, Sp3Error> write_sp3(const EphemerisKnots& knots, std::string_view sat_id);

// A file that could not be written is a failure of the work (Python sees an OSError), as is a
// stopped writing; every other refusal is the input's.
inline Error::Kind error_kind(const Sp3Error& error) {
  if (std::holds_alternative<Sp3Error::Io>(error.value) || std::holds_alternative<Sp3Error::Interrupted>(error.value))
    return Error::Kind::Failure;
  return Error::Kind::InvalidArgument;
}

}  // namespace nv
