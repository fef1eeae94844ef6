// Uniform straight motion on the sky fitted by least squares: how well detections lie on one
// object's motion, and its rate.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "estimation/tracklets/great_circle_fit.hpp"

namespace nv::detail::cascade {

// Uniform straight motion fitted by least squares in the plane tangent to the sky at the
// detections' mean direction (gnomonic: great circles are straight), each detection weighed by
// its noise floor: the chi-square of the fit, and the rate as a vector on the sky (rad/min) with
// the variance of each of its two components. The running great-circle fit takes its pole from
// consecutive cross products, which spreads a clean track's scatter across it by several times
// the noise; this measures how well the detections themselves lie on one motion.
struct StraightMotion {
  double chi_square = std::numeric_limits<double>::infinity();
  Eigen::Vector3d rate = Eigen::Vector3d::Zero();
  double rate_variance = std::numeric_limits<double>::infinity();
  Eigen::Vector3d direction = Eigen::Vector3d::UnitX();  // the mean, where `rate` is tangent
};

template <class At>
StraightMotion fit_straight_motion(const MotionFitSamples& samples, std::size_t n, const At& at) {
  StraightMotion out;
  if (n < 2) return out;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  double t0 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    mean += samples.directions[at(i)];
    t0 += samples.times[at(i)];
  }
  t0 /= static_cast<double>(n);
  if (!(mean.norm() > 0.0)) return out;
  mean.normalize();
  const Eigen::Vector3d a = mean.unitOrthogonal();
  const Eigen::Vector3d b = mean.cross(a);
  // Weighted sums of x(t) = x0 + vx·t and y(t) = y0 + vy·t (one design for both axes).
  double sw = 0.0, st = 0.0, stt = 0.0, sx = 0.0, sy = 0.0, stx = 0.0, sty = 0.0, sxx = 0.0, syy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d& u = samples.directions[at(i)];
    const double c = u.dot(mean);
    if (!(c > 0.0)) return out;
    const double x = u.dot(a) / c, y = u.dot(b) / c, t = (samples.times[at(i)] - t0) / 60.0;
    const double floor = std::max(samples.noise_floors[at(i)], 1e-12);
    const double w = 1.0 / (floor * floor);
    sw += w;
    st += w * t;
    stt += w * t * t;
    sx += w * x;
    sy += w * y;
    stx += w * t * x;
    sty += w * t * y;
    sxx += w * x * x;
    syy += w * y * y;
  }
  const double det = sw * stt - st * st;
  if (!(det > 0.0)) return out;
  // The residual sum of squares of one axis: S11 - [S1 S2]·N⁻¹·[S1 S2]ᵀ.
  const auto rss = [&](double s1, double s2, double s11) {
    return std::max(0.0, s11 - (stt * s1 * s1 - 2.0 * st * s1 * s2 + sw * s2 * s2) / det);
  };
  const double chi_square = n < 3 ? 0.0 : rss(sx, stx, sxx) + rss(sy, sty, syy);
  if (!std::isfinite(chi_square)) return out;
  out.chi_square = chi_square;
  out.direction = mean;
  out.rate = ((sw * stx - st * sx) * a + (sw * sty - st * sy) * b) / det;
  out.rate_variance = sw / det;
  if (!out.rate.allFinite() || !std::isfinite(out.rate_variance)) {
    out.rate.setZero();
    out.rate_variance = std::numeric_limits<double>::infinity();
  }
  return out;
}

// The most chi-square the straight motion of `members` detections may show under their declared
// noise: its degrees of freedom (two coordinates a detection, four of motion) and `gate` standard
// deviations of it.
inline double allowed_chi_square(std::size_t members, double gate) {
  const double dof = members < 3 ? 0.0 : 2.0 * static_cast<double>(members) - 4.0;
  return dof + gate * std::sqrt(2.0 * dof);
}

inline StraightMotion straight_motion_of(const MotionFitSamples& samples, const std::vector<std::size_t>& members) {
  return fit_straight_motion(samples, members.size(), [&](std::size_t i) { return members[i]; });
}

}  // namespace nv::detail::cascade
