// Where a scenario's truth arcs end. A Gauss-Jackson window is integrated at its own step and
// reaches past the epoch it was asked for, to the next point of its grid; an arc handed out ends
// where the scenario says it does (an intercept plus its tail, a settle epoch plus its settled
// tail), so every truth arc is cut there by the one routine below.
#pragma once

#include <expected>
#include <string>

#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"

namespace nv::detail {

// Has the satellite fly by Dormand-Prince 5(4), which ends where asked: Gauss-Jackson starts and
// steps up to eight steps past the epoch it is asked for, so near the ground it fails up to
// minutes before the flight does.
void fly_by_single_steps(Satellite& satellite);

// Ends the satellite's cached arc at `end` exactly. The knots before `end` are kept as
// integrated, and the last one is the state propagated to `end` from the knot before it (a
// satellite flown by its integrator alone, by single steps) or the satellite's own answer there
// (its analytic source, or the arc it was given). What the flight does after `end` (a suborbital
// vehicle coming down within the next steps) is not the arc's to answer for. An arc that already
// ends at or before `end` is left as it is. The error's message is "missing " followed by `what`
// when there is no arc to end, or the propagation's text.
std::expected<void, Error> end_arc_at(Satellite& satellite, const ModifiedJulianDate& end, const char* what);

}  // namespace nv::detail
