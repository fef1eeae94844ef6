/*
 * Converts between Keplerian and equinoctial elements in closed form, and derives mean motion and
 * period from a semi-major axis.
 */
#include "elements/equinoctial.hpp"

#include <cmath>

namespace nv {

EquinoctialElements EquinoctialElements::from_keplerian(const KeplerianElements& k) {
  const double s = k.ascending_node + k.argument_of_periapsis;
  const double t = std::tan(k.inclination * 0.5);
  return EquinoctialElements{
      k.semi_major_axis,
      k.eccentricity * std::cos(s),
      k.eccentricity * std::sin(s),
      std::sin(k.ascending_node) * t,
      std::cos(k.ascending_node) * t,
      wrap_two_pi(s + k.mean_anomaly),
  };
}

KeplerianElements EquinoctialElements::to_keplerian() const {
  // atan2 gives 0 for two zeros, so an equatorial orbit gets node 0 and a circular one periapsis
  // longitude 0. Example: Ω = 350°, ω = 20°, M = 30° store L = 40°; node reads −10° and periapsis
  // longitude 10°, whose differences restore 20° and 30°.
  const double node = std::atan2(chi, psi);
  const double inclination = 2.0 * std::atan(std::sqrt(chi * chi + psi * psi));
  const double periapsis_longitude = std::atan2(ag, af);
  return KeplerianElements{
      semi_major_axis,
      std::sqrt(af * af + ag * ag),
      inclination,
      wrap_two_pi(node),
      wrap_two_pi(periapsis_longitude - node),
      wrap_two_pi(mean_longitude - periapsis_longitude),
  };
}

// The axis must be positive, in the length unit of mu, with mu per second squared; the result
// times orbital_period is 86400.
double mean_motion_rev_per_day(double semi_major_axis, double mu) {
  const double a = semi_major_axis;
  return std::sqrt(mu / (a * (a * a))) * 86400.0 / TWO_PI;
}

double orbital_period(double semi_major_axis, double mu) {
  const double a = semi_major_axis;
  return TWO_PI * std::sqrt(a * (a * a) / mu);
}

}  // namespace nv
