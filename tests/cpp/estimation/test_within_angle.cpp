// The tracker's reach tests decide whether two lines of sight lie within an angle without
// working out the angle where its sine and tangent already settle it: the answer must be the one
// the arc tangent gives, at the limit itself, a rounding either side of it, for tiny limits and
// for vectors that are not unit length or not numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "estimation/tracklets/detail/cascade_shared.hpp"

namespace {

using nv::detail::cascade::angle_between;
using nv::detail::cascade::within_angle;

Eigen::Vector3d off_axis(double angle, double heading) {
  return Eigen::Vector3d(std::cos(angle), std::sin(angle) * std::cos(heading), std::sin(angle) * std::sin(heading));
}

bool by_arc_tangent(const Eigen::Vector3d& a, const Eigen::Vector3d& b, double limit) {
  return angle_between(a, b) <= limit;
}

// Limits at the angle itself, a few roundings either side, and a relative hair either side of
// the margin the shortcut keeps.
std::vector<double> limits_around(double angle) {
  std::vector<double> out{angle};
  double below = angle, above = angle;
  for (int i = 0; i < 4; ++i) {
    below = std::nextafter(below, -1.0);
    above = std::nextafter(above, 10.0);
    out.push_back(below);
    out.push_back(above);
  }
  for (double f : {1e-12, 1e-10, 1e-9, 2e-9, 1e-8, 1e-6, 1e-3, 0.5}) {
    out.push_back(angle * (1.0 - f));
    out.push_back(angle * (1.0 + f));
  }
  return out;
}

TEST(WithinAngle, AgreesWithTheArcTangentAtAndAroundEveryLimit) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> heading(0.0, 2.0 * std::numbers::pi), scale(0.5, 2.0);
  // From a milliarcsecond to past a right angle and nearly opposite, unit and rescaled vectors.
  for (double angle : {5e-9, 4.8e-6, 1e-4, 0.01, 0.3, 1.2, 1.5707963267948966, 2.0, 3.1}) {
    for (int draw = 0; draw < 40; ++draw) {
      Eigen::Vector3d a = off_axis(0.0, 0.0), b = off_axis(angle, heading(rng));
      if (draw % 2 == 1) {
        a *= scale(rng);
        b *= scale(rng);
      }
      const double exact = angle_between(a, b);
      for (double limit : limits_around(exact)) {
        ASSERT_EQ(within_angle(a, b, limit), by_arc_tangent(a, b, limit))
            << "angle " << angle << " limit " << limit << " exact " << exact;
      }
    }
  }
}

TEST(WithinAngle, AgreesOnDegenerateVectorsAndLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const Eigen::Vector3d x(1.0, 0.0, 0.0), y(0.0, 1.0, 0.0), zero = Eigen::Vector3d::Zero();
  const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> pairs{
      {x, x},
      {x, -x},
      {x, y},
      {x, zero},
      {zero, zero},
      {x, Eigen::Vector3d(nan, 0.0, 0.0)},
      {x, Eigen::Vector3d(inf, 1.0, 0.0)},
      {x, off_axis(1e-200, 0.3)},
      {1e-170 * x, 1e-170 * off_axis(0.2, 0.0)},
      {1e150 * x, 1e150 * off_axis(0.2, 0.0)},
  };
  const std::vector<double> limits{0.0, -0.0, -1e-3, 1e-300, 1e-160, 1e-150, 0.2, std::numbers::pi, 4.0, inf, nan};
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    for (double limit : limits) {
      EXPECT_EQ(within_angle(pairs[p].first, pairs[p].second, limit),
                by_arc_tangent(pairs[p].first, pairs[p].second, limit))
          << "pair " << p << " limit " << limit;
    }
  }
}

}  // namespace
