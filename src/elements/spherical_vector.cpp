/*
 * Converts between Cartesian and spherical coordinates, with no state kept.
 */
#include "elements/spherical_vector.hpp"

#include <cmath>

namespace nv {

CartesianVector SphericalVector::to_cartesian() const {
  const double cd = std::cos(declination);
  return {(range * std::cos(right_ascension)) * cd, (range * std::sin(right_ascension)) * cd,
          range * std::sin(declination)};
}

SphericalVector SphericalVector::from_cartesian(const CartesianVector& v) {
  const double s = v.x * v.x + v.y * v.y;
  // Using atan2 for declination avoids dividing by the range, so a zero vector needs no special
  // case.
  return {std::sqrt(s + v.z * v.z), std::atan2(v.y, v.x), std::atan2(v.z, std::sqrt(s))};
}

}  // namespace nv
