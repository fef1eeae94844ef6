// Whether a two-body arc stays out of the ground: the one test every transfer leg is held to
// (launch intercepts from the pad, far-field rendezvous legs), against the ground the integrators
// stop a flight at (elements/surface_height.hpp).
#pragma once

#include "frames/cartesian_vector.hpp"

namespace nv {

// Whether the conic leaving `from_r` [km] with `from_v` [km/s] under `mu` [km³/s²] stays out of
// the ground until it first reaches the direction of `to_r` in its own sense of motion. Only the
// stretches of the conic inside the equatorial radius can meet the ellipsoid; those are sampled,
// periapsis included. A radial arc clears only while it rises. A NaN state does not clear.
bool arc_clears_surface(const CartesianVector& from_r, const CartesianVector& from_v, const CartesianVector& to_r,
                        double mu);

}  // namespace nv
