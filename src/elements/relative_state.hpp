// The state of a chaser arc relative to a chief arc at one epoch, in the chief's RIC axes.
#pragma once

#include <optional>
#include <utility>

#include "elements/cartesian_state.hpp"
#include "elements/ephemeris.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// Nothing without a window, for an epoch outside [start, end] (stored ordering, no time-system
// conversion), when either arc is empty, or when the relative state cannot be formed. An arc
// answers outside its span with its end knot, whose own epoch then differs from the query, so a
// relative state exists only where both arcs cover the epoch.
std::optional<CartesianState> relative_state_between_ephemerides(
    const Ephemeris& chief, const Ephemeris& chaser,
    const std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>>& window, const ModifiedJulianDate& epoch);

}  // namespace nv
