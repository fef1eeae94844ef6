// Geodetic latitude, longitude and altitude on the WGS-84 ellipsoid, both ways, and the state of
// a ground site as an observer.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "frames/cartesian_vector.hpp"

namespace nv {

inline constexpr double WGS84_EQUATORIAL_RADIUS = 6378.137;        // km
inline constexpr double WGS84_FLATTENING = 0.0033528106647474805;  // 1/298.257223563

struct GeodeticCoordinates {
  double latitude = 0.0;   // rad, geodetic
  double longitude = 0.0;  // rad, (−π, π]
  double altitude = 0.0;   // km above the ellipsoid
};

// Iterative (Bowring-type) inversion, at most 8 passes to 1e-13 rad; the poles (distance from
// the axis ≤ 1e-12 km) are taken apart. Cannot fail; NaN in gives NaN out.
GeodeticCoordinates geodetic_from_itrf_position(const CartesianVector& position);

// The coordinates under a state's position, converted to ITRF first (Balanced priority) unless
// it is ITRF; the velocity plays no part.
std::expected<GeodeticCoordinates, Error> geodetic_from_state(const CartesianState& state);

// The ITRF position [km] of geodetic coordinates.
CartesianVector itrf_position_from_geodetic(const GeodeticCoordinates& coordinates);

// A place on or above the Earth: geodetic coordinates with an identifier and an optional name.
struct GeodeticPosition {
  std::string id;  // a random version-4 UUID unless set
  std::optional<std::string> name;
  double latitude = 0.0;   // rad
  double longitude = 0.0;  // rad
  double altitude = 0.0;   // km above the ellipsoid

  // A new position with a fresh UUID and no name; the values are not checked.
  static GeodeticPosition at(double latitude, double longitude, double altitude);
  // The position under a state, converted to ITRF first (Balanced priority) unless it is ITRF.
  static std::expected<GeodeticPosition, Error> from_cartesian_state(const CartesianState& state);

  GeodeticCoordinates coordinates() const { return {latitude, longitude, altitude}; }
  // Local mean sidereal angle [rad, 0..2π): the IAU 1982 Greenwich mean sidereal time of the
  // UT1 epoch plus the longitude.
  std::expected<double, Error> theta(const ModifiedJulianDate& epoch) const;
  // The site as an observer: its ITRF position at rest in ITRF.
  CartesianState site_state(const ModifiedJulianDate& epoch) const;
  // The site state in `frame` (Balanced priority); in an inertial frame it carries the velocity
  // of the Earth's rotation.
  std::expected<CartesianState, Error> state_at_epoch(const ModifiedJulianDate& epoch, ReferenceFrame frame) const;
};

}  // namespace nv
