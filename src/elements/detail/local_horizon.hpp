// The east, north and up axes of an observer on the WGS-84 ellipsoid (up is the ellipsoid
// normal, not the geocentric radial), in ITRF components.
#pragma once

#include <cmath>
#include <numbers>

#include "elements/geodetic.hpp"
#include "frames/cartesian_vector.hpp"

namespace nv::detail {

struct LocalHorizon {
  double sin_lat, cos_lat, sin_lon, cos_lon;

  static LocalHorizon at(const CartesianVector& itrf_position) {
    const GeodeticCoordinates g = geodetic_from_itrf_position(itrf_position);
    return {std::sin(g.latitude), std::cos(g.latitude), std::sin(g.longitude), std::cos(g.longitude)};
  }

  // (east, north, up) components of an ITRF vector.
  CartesianVector enu(const CartesianVector& v) const {
    return {v.y * cos_lon - v.x * sin_lon, v.z * cos_lat + (v.x * (-(sin_lat * cos_lon)) - v.y * (sin_lat * sin_lon)),
            v.z * sin_lat + (v.x * (cos_lat * cos_lon) + v.y * (cos_lat * sin_lon))};
  }
  // The ITRF vector of (east, north, up) components.
  CartesianVector itrf(const CartesianVector& enu) const {
    return {-sin_lon * enu.x - sin_lat * cos_lon * enu.y + cos_lat * cos_lon * enu.z,
            cos_lon * enu.x - sin_lat * sin_lon * enu.y + cos_lat * sin_lon * enu.z, cos_lat * enu.y + sin_lat * enu.z};
  }
};

// An angle moved into [0, 2π) by the floating remainder.
inline double wrap_two_pi(double angle) {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  const double r = std::fmod(angle, two_pi);
  return r < 0.0 ? r + two_pi : r;
}

// The unit vector of right ascension (or azimuth-like angle) α and declination δ.
inline CartesianVector direction(double alpha, double delta) {
  return {std::cos(delta) * std::cos(alpha), std::cos(delta) * std::sin(alpha), std::sin(delta)};
}

}  // namespace nv::detail
