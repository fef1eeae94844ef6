#include "forces/perturbations/radiation_pressure.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "forces/perturbations/sun_moon.hpp"
#include "forces/perturbations/third_body.hpp"

namespace nv::bodies {
namespace {

constexpr double METRES_TO_KM = 0.001;
// Below this |s|^2 [km^2] no Sun position was given, so no shadow can be cast.
constexpr double ABSENT_SUN_KM2 = 1e-24;
// Margins that keep the no-contact test and the umbra and penumbra ends from flickering on
// rounding: on the cosine, and on the angles [rad].
constexpr double CONTACT_MARGIN = 1e-9;
constexpr double ANGLE_MARGIN = 1e-10;

double clamp_unit(double x) { return std::clamp(x, -1.0, 1.0); }

// Sunlit fraction for a satellite outside the Sun and the Earth, at distance D from the Sun.
double fraction_outside_bodies(const Eigen::Vector3d& r, const Eigen::Vector3d& s, double sun_distance) {
  const double r_norm = r.norm();
  const double cos_theta = -r.dot(s - r) / (r_norm * sun_distance);
  const double sin_sun = SUN_RADIUS_KM / sun_distance;
  const double sin_earth = EARTH_RADIUS_KM / r_norm;
  // cos(a_S + a_E) from the sines: the discs cannot touch beyond that angle, and the common
  // lit case costs no inverse trigonometric call.
  const double cos_contact =
      std::sqrt(1.0 - sin_sun * sin_sun) * std::sqrt(1.0 - sin_earth * sin_earth) - sin_sun * sin_earth;
  if (cos_theta <= cos_contact - CONTACT_MARGIN) return 1.0;

  const double theta = std::acos(clamp_unit(cos_theta));
  const double a_earth = std::asin(sin_earth);
  const double a_sun = std::asin(sin_sun);
  if (theta - a_earth + a_sun <= ANGLE_MARGIN) return 0.0;
  if (!(theta - a_earth - a_sun < -ANGLE_MARGIN)) return 1.0;

  // Area of the lens where two circles of radii a_S and a_E, centres theta apart, overlap.
  const double x = (theta * theta + a_sun * a_sun - a_earth * a_earth) / (2.0 * theta);
  const double y = (theta * theta + a_earth * a_earth - a_sun * a_sun) / (2.0 * theta);
  const double overlap =
      a_sun * a_sun * std::acos(clamp_unit(x / a_sun)) - x * std::sqrt(std::max(a_sun * a_sun - x * x, 0.0)) +
      a_earth * a_earth * std::acos(clamp_unit(y / a_earth)) - y * std::sqrt(std::max(a_earth * a_earth - y * y, 0.0));
  return std::max(1.0 - overlap / (std::numbers::pi * a_sun * a_sun), 0.0);
}

}  // namespace

double sunlit_fraction(const Eigen::Vector3d& r, const Eigen::Vector3d& s) {
  const double sun_distance = (r - s).norm();
  if (sun_distance <= SUN_RADIUS_KM || r.norm() <= EARTH_RADIUS_KM) return 0.0;
  return fraction_outside_bodies(r, s, sun_distance);
}

Eigen::Vector3d srp_acceleration(const Eigen::Vector3d& r, const Eigen::Vector3d& s, bool use_shadow, double cr,
                                 double area_to_mass) {
  const Eigen::Vector3d d = r - s;
  const double d2 = d.squaredNorm();
  if (d2 == 0.0) return Eigen::Vector3d::Zero();
  const double distance = std::sqrt(d2);
  double nu = 1.0;
  if (use_shadow && s.squaredNorm() > ABSENT_SUN_KM2) {
    nu = sunlit_fraction(r, s);
    if (nu <= 0.0) return Eigen::Vector3d::Zero();
  }
  const double au_ratio = AU_KM / distance;
  return d * (au_ratio * au_ratio) * (cr * (area_to_mass * (nu * SOLAR_PRESSURE_AT_1_AU))) * METRES_TO_KM / distance;
}

}  // namespace nv::bodies
