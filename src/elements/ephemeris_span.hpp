// Whether a cached table holds an epoch or a window as the same instants. Epochs order by their
// stored tags (days, nanoseconds, then time system), so an epoch in another time system than the
// knots compares against their tags as if it were in theirs: 01:59:50 UTC given in GPS reads
// 02:00:08 and would count as inside a table that starts at 02:00:00 UTC, whose lookup then
// answers with its first knot. A source dispatch asks these instead, so that an epoch outside
// the table goes on to the next source and one inside is served.
#pragma once

#include <optional>

#include "elements/cartesian_state.hpp"
#include "elements/ephemeris.hpp"
#include "elements/ephemeris_knots.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// `epoch` in the time system of the table's first knot when the table holds it, both ends
// included, as the same instant; nothing for an empty table, an epoch outside it or one whose
// conversion fails. An epoch already in the knots' system is returned as it is, with no
// conversion and no table read.
std::optional<ModifiedJulianDate> epoch_within_span(const EphemerisKnots& knots, const ModifiedJulianDate& epoch);

// Whether the table holds both `start` and `end` as instants (start ≥ first knot and end ≤ last
// knot; start ≤ end is not asked). False for an empty table or a conversion that fails.
bool spans_instants(const EphemerisKnots& knots, const ModifiedJulianDate& start, const ModifiedJulianDate& end);

inline bool spans_instant(const EphemerisKnots& knots, const ModifiedJulianDate& epoch) {
  return epoch_within_span(knots, epoch).has_value();
}

// The table's state at `epoch` when it holds the epoch as an instant, stamped with `epoch` as
// asked; nothing otherwise or when the lookup gives nothing. The lookup is asked in the knots'
// own system: across systems its end tests compare tags, and an instant a few seconds inside
// the last knot could read as past it.
std::optional<CartesianState> state_within_span(const Ephemeris& table, const ModifiedJulianDate& epoch);

}  // namespace nv
