#include "elements/geodetic.hpp"

#include <cmath>
#include <numbers>

namespace nv {

GeodeticCoordinates geodetic_from_itrf_position(const CartesianVector& r) {
  constexpr double a = WGS84_EQUATORIAL_RADIUS;
  constexpr double f = WGS84_FLATTENING;
  constexpr double e2 = f * (2.0 - f);
  const double p = std::sqrt(r.x * r.x + r.y * r.y);
  if (p <= 1e-12) {
    return {r.z >= 0.0 ? std::numbers::pi / 2 : -std::numbers::pi / 2, 0.0, std::fabs(r.z) - a * (1.0 - f)};
  }
  const double longitude = std::atan2(r.y, r.x);
  double phi = std::atan2(r.z, p * (1.0 - e2));
  double next = phi, h = 0.0;
  for (int pass = 0; pass < 8; ++pass) {
    const double s = std::sin(phi);
    const double n = a / std::sqrt(1.0 - e2 * s * s);
    h = p / std::cos(phi) - n;
    next = std::atan2(r.z, p * (1.0 - e2 * n / (n + h)));
    if (std::fabs(next - phi) < 1e-13) break;
    phi = next;
  }
  return {next, longitude, h};
}

}  // namespace nv
