#include "elements/tle/mean_elements.hpp"

#include <algorithm>
#include <cmath>

#include "elements/equinoctial.hpp"
#include "elements/keplerian.hpp"
#include "elements/tle/tle.hpp"

namespace nv {

namespace {

constexpr double SECONDS_PER_DAY = 86400.0;
// 6378.135³: the WGS-72 radius cubed, so that √(μ/R³) is that theory's mean-motion scale.
constexpr double WGS72_RADIUS_CUBED = 259466397448.73962;
constexpr double THREE_QUARTERS_J2 = 0.0008119620000000001;

double rev_day_to_rad_s(double n) { return n * TWO_PI / SECONDS_PER_DAY; }
double rad_s_to_rev_day(double n) { return n * SECONDS_PER_DAY / TWO_PI; }

// Kozai to Brouwer mean motion in rad/s: the first-order J2 correction of the semi-major axis
// that the classic initialisation applies, with its published 134/81 series coefficient.
double unkozai_rad_s(double e, double i, double n) {
  const double k = std::sqrt(wgs72_constants().mu / WGS72_RADIUS_CUBED);
  const double ak = std::pow(k / n, 0.6666666666666666);
  const double cos_i = std::cos(i);
  const double d1 = (3.0 * cos_i * cos_i - 1.0) * THREE_QUARTERS_J2;
  const double b = 1.0 - e * e;
  const double del = d1 / (b * (std::sqrt(b) * (ak * ak)));
  const double adel = ak * (1.0 - del * (del * (del * 1.654320987654321 + 1.0) + 0.3333333333333333));
  return n / (d1 / (b * (std::sqrt(b) * (adel * adel))) + 1.0);
}

}  // namespace

double unkozai_mean_motion_rad_s(double eccentricity, double inclination, double mean_motion_kozai_rad_s) {
  return unkozai_rad_s(eccentricity, inclination, mean_motion_kozai_rad_s);
}

std::expected<double, Error> semi_major_axis_from_mean_motion_km(double mean_motion_rad_s, double mu) {
  if (mean_motion_rad_s <= 0.0) return std::unexpected(Error::invalid_argument("Mean motion must be positive"));
  return std::cbrt(mu / (mean_motion_rad_s * mean_motion_rad_s));
}

std::expected<double, Error> semi_major_axis_from_mean_motion(double mean_motion_rev_day, double mu) {
  return semi_major_axis_from_mean_motion_km(rev_day_to_rad_s(mean_motion_rev_day), mu);
}

bool tle_mean_motion_fits_field(double mean_motion_rev_day) {
  return mean_motion_rev_day >= 0.000000005 && mean_motion_rev_day < 99.999999995;
}

std::expected<double, Error> mean_motion_from_semi_major_axis(double sma_km, double mu) {
  if (sma_km <= 0.0) return std::unexpected(Error::invalid_argument("Semi-major axis must be positive"));
  return mean_motion_rev_per_day(sma_km, mu);
}

double kozai_to_brouwer(double eccentricity, double inclination, double mean_motion_kozai) {
  return rad_s_to_rev_day(unkozai_rad_s(eccentricity, inclination, rev_day_to_rad_s(mean_motion_kozai)));
}

double brouwer_to_kozai(double eccentricity, double inclination, double mean_motion_brouwer) {
  // A fixed number of steps and no convergence test: the map is close to the identity, so
  // seven steps reach rounding for every ordinary orbit and the cost stays predictable.
  const double target = rev_day_to_rad_s(mean_motion_brouwer);
  double x = target;
  for (int step = 0; step < 7; ++step) {
    const double h = std::max(std::abs(x) * 1e-7, 1e-12);
    const double g = unkozai_rad_s(eccentricity, inclination, x) - target;
    const double slope =
        (unkozai_rad_s(eccentricity, inclination, x + h) - unkozai_rad_s(eccentricity, inclination, x - h)) / (2.0 * h);
    x = x - g / slope;
  }
  return rad_s_to_rev_day(x);
}

}  // namespace nv
