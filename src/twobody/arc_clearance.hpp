// Whether a two-body arc stays above a height over the WGS-84 ellipsoid: the tests transfer legs are
// held to (launch intercepts from the pad against the floor their truth flight is held to,
// far-field rendezvous legs against the top of the sensible atmosphere).
#pragma once

#include <functional>

#include "frames/cartesian_vector.hpp"

namespace nv {

// Where the sensible atmosphere ends, above the WGS-84 ellipsoid [km]: below it drag takes a
// spacecraft's energy within a pass (some 10⁴ times its value at 300 km), so a coast planned
// through it is not flown as planned.
inline constexpr double SENSIBLE_ATMOSPHERE_HEIGHT_KM = 100.0;
// The height a coast planned as a two-body arc is held to [km]: the sensible atmosphere's top plus
// room for the Earth's oblateness, which the two-body arc leaves out and which moves a low arc's
// lowest point by up to some 10 km within a revolution (7 km measured on 300 km legs).
inline constexpr double COAST_FLOOR_HEIGHT_KM = SENSIBLE_ATMOSPHERE_HEIGHT_KM + 20.0;

// Whether the conic leaving `from_r` [km] with `from_v` [km/s] under `mu` [km³/s²] stays at or
// above `floor_km` over the ellipsoid (height along the geocentric radius, height_above_ellipsoid)
// until it first reaches the direction of `to_r` in its own sense of motion: only the stretches
// inside the equatorial radius plus the floor can reach below it; the lowest point of each is found
// and compared. A radial arc clears only while it rises. A NaN state or floor does not clear.
bool arc_clears_height(const CartesianVector& from_r, const CartesianVector& from_v, const CartesianVector& to_r,
                       double mu, double floor_km);

// The same arc held to `floor_km` of a height the caller reads (`height_of`, km, of a point of the
// arc in the frame `from_r` is given in), which must lie within a decimetre of the height along
// the geocentric radius: a frame that turns the ellipsoid by the polar motion, say.
bool arc_clears_height(const CartesianVector& from_r, const CartesianVector& from_v, const CartesianVector& to_r,
                       double mu, double floor_km, const std::function<double(const CartesianVector&)>& height_of);

// The same over a whole revolution of the conic from `from_r` (a hyperbola's outbound branch):
// for coasts of a revolution or more.
bool orbit_clears_height(const CartesianVector& from_r, const CartesianVector& from_v, double mu, double floor_km);

}  // namespace nv
