/*
 * Turns orbital elements into the radius, speed and flight-path angle at their own mean anomaly.
 */
#include "launch/injection_target.hpp"

#include <cmath>

#include "math/kepler.hpp"

namespace nv {

InjectionTarget InjectionTarget::from_suspected(const KeplerianElements& elements, double mu) {
  const double a = elements.semi_major_axis;
  const double e = elements.eccentricity;
  const double big_e = solve_kepler_elliptic(e, elements.mean_anomaly).eccentric_anomaly;
  // The half-angle form with atan2 keeps the true anomaly's quadrant, which an arccosine would
  // lose.
  const double nu =
      2.0 * std::atan2(std::sqrt(1.0 + e) * std::sin(big_e / 2.0), std::sqrt(1.0 - e) * std::cos(big_e / 2.0));
  const double r = a * (1.0 - e * std::cos(big_e));
  return InjectionTarget{elements.inclination, elements.ascending_node, r, std::sqrt(mu * (2.0 / r - 1.0 / a)),
                         std::atan2(e * std::sin(nu), 1.0 + e * std::cos(nu))};
}

}  // namespace nv
