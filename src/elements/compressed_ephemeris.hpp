// A tabulated arc stored as contiguous fixed-span segments, each a Chebyshev series of one
// degree for the six Cartesian components (position x, y, z in km, velocity x, y, z in km/s).
// The velocity is fitted as its own series, not derived from the position. The source's frame
// and time system are carried over unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/reference_frame.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/ephemeris_knots.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct CompressedSegment {
  // Entry 6k + c is coefficient k of component c.
  std::vector<double> coefficients;
  double start_offset = 0.0;  // s from the start epoch
  double end_offset = 0.0;    // s from the start epoch
};

// Why an arc cannot be compressed; the display text is the message.
struct CompressionError {
  std::string message;
  std::string to_string() const { return message; }
};

class CompressedEphemeris {
 public:
  std::vector<CompressedSegment> segments;
  ModifiedJulianDate start_epoch;  // the first source knot's, as stored
  TimeSpan segment_span;
  std::uint64_t degree = 0;
  ReferenceFrame reference_frame = ReferenceFrame::TEME;

  // Segment k spans [k S, min((k + 1) S, L)] of the arc's L seconds. Errors, in this order:
  // fewer than two knots, a span that is not positive, knots out of order, then segment by
  // segment a knot without velocity or a failed fit. A knot on a seam serves both neighbours.
  // The knots are read in place, never copied as whole state records.
  static std::expected<CompressedEphemeris, CompressionError> compress(const EphemerisKnots& knots,
                                                                       TimeSpan segment_span, std::uint64_t degree);

  // Nothing outside [first start, last end] (both included), or when the epoch cannot be set
  // against the start epoch; otherwise the six series at the query epoch, in the stored frame,
  // without acceleration. One division finds the segment; nothing is allocated.
  std::optional<CartesianState> state_at_epoch(const ModifiedJulianDate& epoch) const;

  // (start + first start offset, start + last end offset), in the start epoch's time system.
  std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>> epoch_range() const;
};

// An arc that cannot be compressed as given.
inline Error::Kind error_kind(const CompressionError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
