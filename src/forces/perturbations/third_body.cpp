/*
 * Gathers the constants, positions and perturbing acceleration of the Sun and Moon, plus a
 * one-entry memo of a summed result. The Earth is accepted as a body too: each switch breaks out
 * on it and reaches the return at the end.
 */
#include "forces/perturbations/third_body.hpp"

#include <cmath>

#include "core/constants.hpp"
#include "forces/perturbations/sun_moon.hpp"

namespace nv::bodies {

double gravitational_parameter(CelestialBody body) {
  switch (body) {
    case CelestialBody::Sun:
      return SUN_MU;
    case CelestialBody::Moon:
      return MOON_MU;
    case CelestialBody::Earth:
      break;
  }
  // The EGM2008 table's GM (EGM96's value), whatever gravity model the caller selects.
  return constants::EGM96_MU;
}

double equatorial_radius(CelestialBody body) {
  switch (body) {
    case CelestialBody::Sun:
      return SUN_RADIUS_KM;
    case CelestialBody::Moon:
      return MOON_RADIUS_KM;
    case CelestialBody::Earth:
      break;
  }
  return EARTH_RADIUS_KM;
}

std::optional<Eigen::Vector3d> body_position_at_epoch(CelestialBody body, const ModifiedJulianDate& epoch,
                                                      PerformancePriority priority) {
  switch (body) {
    case CelestialBody::Sun:
      return Sun::position_at_epoch(epoch, priority);
    case CelestialBody::Moon:
      return Moon::position_at_epoch(epoch, priority);
    case CelestialBody::Earth:
      break;
  }
  // An engaged zero vector, which callers can tell apart from the empty optional of a failed
  // lookup.
  return Eigen::Vector3d::Zero();
}

Eigen::Vector3d third_body_acceleration(double mu, const Eigen::Vector3d& r, const Eigen::Vector3d& s) {
  const double d2 = (s - r).squaredNorm();
  if (d2 == 0.0) return Eigen::Vector3d::Zero();
  // 1 + q equals |r - s|^2 / |s|^2, and f equals (1 + q)^1.5 - 1 written without subtracting
  // near-equal numbers. With r = 1 and s = 10 on one axis, q = -0.19, f = -0.271 and the result is
  // 1.71 mu / 729, the same as mu (1/81 - 1/100).
  const double q = r.dot(r - 2.0 * s) / s.dot(s);
  const double f = q * (q * q + 3.0 * q + 3.0) / (1.0 + std::pow(1.0 + q, 1.5));
  return (-mu / (d2 * std::sqrt(d2))) * (r + f * s);
}

Eigen::Vector3d third_body_acceleration(CelestialBody body, const Eigen::Vector3d& satellite,
                                        const Eigen::Vector3d& body_position) {
  return third_body_acceleration(gravitational_parameter(body), satellite, body_position);
}

// The pointer refers to the memo's own entry, so a later store changes what it points to.
const ThirdBodyMemo::Sum* ThirdBodyMemo::find(const ModifiedJulianDate& epoch, const Eigen::Vector3d& satellite) const {
  if (!filled_ || !(epoch_ == epoch) || satellite_ != satellite) return nullptr;
  return &sum_;
}

void ThirdBodyMemo::store(const ModifiedJulianDate& epoch, const Eigen::Vector3d& satellite, const Sum& sum) {
  filled_ = true;
  epoch_ = epoch;
  satellite_ = satellite;
  sum_ = sum;
}

}  // namespace nv::bodies
