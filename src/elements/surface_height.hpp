// Height above the WGS-84 ellipsoid along the geocentric radius, and the depth below it at which
// a flight has met the ground. Flights, launch pads and two-body arcs are all judged against it.
#pragma once

#include <cmath>

#include "elements/geodetic.hpp"

namespace nv {

// Mean sea level lies up to about 0.11 km below the ellipsoid, so real pads sit a little under it,
// and a body flown in TEME sees the ellipsoid tilted by the polar motion (a decimetre of height at
// most). Deeper than this a body is in the ground everywhere.
inline constexpr double SURFACE_TOLERANCE_KM = 0.2;

// |r| minus the ellipsoid's radius in the direction of r [km]; for heights near the surface this
// is the geodetic height to well under a metre. Exact where r lies beyond the equatorial radius
// only in sign (it is then positive). NaN in gives NaN out; the centre gives minus the polar radius.
inline double height_above_ellipsoid(double x, double y, double z) {
  constexpr double A = WGS84_EQUATORIAL_RADIUS;
  constexpr double B = WGS84_EQUATORIAL_RADIUS * (1.0 - WGS84_FLATTENING);
  const double radius = std::sqrt((x * x + y * y) + z * z);
  if (radius == 0.0) return -B;
  const double s = z / radius;
  const double c2 = 1.0 - s * s;
  return radius - A * B / std::sqrt(B * B * c2 + A * A * s * s);
}

// The ground as the integrators see it: the ellipsoid whose semi-axes are SURFACE_TOLERANCE_KM
// shorter than WGS-84's, within a metre of the surface that depth below it and tested without a
// square root, so that the device kernels (which have none in double precision) stop a flight
// where the host does.
inline constexpr double GROUND_EQUATORIAL_RADIUS_KM = WGS84_EQUATORIAL_RADIUS - SURFACE_TOLERANCE_KM;
inline constexpr double GROUND_POLAR_RADIUS_KM =
    WGS84_EQUATORIAL_RADIUS * (1.0 - WGS84_FLATTENING) - SURFACE_TOLERANCE_KM;

// Whether a point lies in the ground (a NaN point does).
inline bool below_surface(double x, double y, double z) {
  constexpr double INV_A2 = 1.0 / (GROUND_EQUATORIAL_RADIUS_KM * GROUND_EQUATORIAL_RADIUS_KM);
  constexpr double INV_B2 = 1.0 / (GROUND_POLAR_RADIUS_KM * GROUND_POLAR_RADIUS_KM);
  return !((x * x + y * y) * INV_A2 + z * z * INV_B2 >= 1.0);
}

}  // namespace nv
