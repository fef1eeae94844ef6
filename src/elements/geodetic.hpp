// Geodetic latitude, longitude and altitude on the WGS-84 ellipsoid from an ITRF position.
#pragma once

#include "frames/cartesian_vector.hpp"

namespace nv {

inline constexpr double WGS84_EQUATORIAL_RADIUS = 6378.137;               // km
inline constexpr double WGS84_FLATTENING = 0.0033528106647474805;         // 1/298.257223563

struct GeodeticCoordinates {
  double latitude = 0.0;   // rad, geodetic
  double longitude = 0.0;  // rad, (−π, π]
  double altitude = 0.0;   // km above the ellipsoid
};

// Iterative (Bowring-type) inversion, at most 8 passes to 1e-13 rad; the poles (distance from
// the axis ≤ 1e-12 km) are taken apart. Cannot fail; NaN in gives NaN out.
GeodeticCoordinates geodetic_from_itrf_position(const CartesianVector& position);

}  // namespace nv
