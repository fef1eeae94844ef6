/*
 * Makes the Chebyshev-compressed arc available to Python as a read-only class. No `init` is
 * registered, so the static `compress` is the one constructor-like entry here, and what follows it
 * is lookup by epoch or reading the layout of the segments. The fit works on the knots behind a
 * SharedEphemeris handle and is registered with `release_gil`, so its body must stay free of
 * Python objects; the lookup and the getters carry no such flag.
 */
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"
#include "elements/compressed_ephemeris.hpp"
#include "elements/ephemeris.hpp"

NV_PY_CLASS(nv::CompressedEphemeris, "CompressedEphemeris", "elements") {
  // Getters that mirror a C++ member are bound by member pointer. `segment_count` is a lambda
  // because it has no member of its own: it is the size of `segments`, taken anew at each read.
  return Class<CompressedEphemeris>(R"(An arc stored as fixed-span Chebyshev segments of the six Cartesian components.

Each segment holds one series of the chosen degree per component (position x, y, z in km,
velocity x, y, z in km/s), fitted by least squares to the source knots inside it; the velocity
is its own series. Frame and time system are the source's. Instances come only from
[`compress`][norvane.elements.CompressedEphemeris.compress]; they are immutable and compare by
identity.

Attributes:
    segment_span (TimeSpan): Length of every segment but the last.
    degree (int): Series degree of every component.
    segment_count (int): Number of segments.
    reference_frame (ReferenceFrame): Frame of the source's first knot.
    epoch_range (tuple[ModifiedJulianDate, ModifiedJulianDate] | None): Start and end of the
        coverage, in the first knot's time system.)")
      .staticmethod(
          "compress", {"source", "segment_span", "degree"},
          [](const SharedEphemeris& source, const TimeSpan& segment_span, std::uint64_t degree) {
            // Just the knots go into the fit, so the satellite id and catalogue number of the
            // source do not reach the result. For an arc of 250 s and a span of 100 s the segments
            // are [0, 100], [100, 200] and [200, 250]; at degree 7 each of them needs 8 knots, the
            // short last one included, and a knot at 100 s counts for the first two.
            return CompressedEphemeris::compress(source->knots, segment_span, degree);
          },
          R"(Compresses an ephemeris into Chebyshev segments.

Segment k covers [k S, min((k + 1) S, L)] seconds after the first knot, S the span and L the
arc length; a knot on a seam is fitted by both neighbours.

Args:
    source (Ephemeris): The knots, in non-decreasing epoch order, all with velocity.
    segment_span (TimeSpan): Length of each segment; strictly positive.
    degree (int): Series degree; each segment needs at least degree + 1 knots.

Returns:
    CompressedEphemeris: The compressed arc.

Raises:
    ValueError: for fewer than two knots, a span that is not positive, knots out of order, a
        knot without velocity, or a segment that cannot be fitted.)",
          release_gil)
      .method<&CompressedEphemeris::state_at_epoch>("get_state_at_epoch", {"epoch"},
                                                    R"(The state at an epoch from the segment's series.

Args:
    epoch (ModifiedJulianDate): The epoch, in any time system.

Returns:
    CartesianState | None: Position and velocity at ``epoch`` (no acceleration) in the stored
        frame, None outside the coverage (both ends included).)")
      .getter<&CompressedEphemeris::segment_span>("segment_span", "Length of every segment but the last.")
      .getter<&CompressedEphemeris::degree>("degree", "Series degree of every component.")
      .getter(
          "segment_count", [](const CompressedEphemeris& self) { return self.segments.size(); }, "Number of segments.")
      .getter<&CompressedEphemeris::reference_frame>("reference_frame", "Frame of the source's first knot.")
      .getter<&CompressedEphemeris::epoch_range>("epoch_range",
                                                 "Start and end of the coverage, or None without segments.");
}
