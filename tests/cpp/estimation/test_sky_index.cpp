// The sky index's existence search: it must find a direction wherever it lies in the cap, on
// either side of every cut, and stop at the first that passes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "estimation/tracklets/sky_index.hpp"

namespace {

double angle_between(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

// `count` directions scattered over a cap of `spread` rad around +x.
std::vector<Eigen::Vector3d> scattered(std::size_t count, double spread, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> offset(-spread, spread);
  std::vector<Eigen::Vector3d> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(Eigen::Vector3d(1.0, offset(rng), offset(rng)).normalized());
  return out;
}

TEST(SkyIndex, AnyWithinFindsOneChosenDirectionExactlyWhenTheCapHoldsIt) {
  const auto points = scattered(500, 0.2, 7);
  nv::SkyIndex index;
  index.build(points);
  const auto centres = scattered(40, 0.25, 11);
  for (double angle : {0.0, 1e-3, 0.02, 0.1, 0.5}) {
    for (const Eigen::Vector3d& centre : centres) {
      for (std::size_t target = 0; target < points.size(); target += 37) {
        std::size_t tested = 0;
        const bool found = index.any_within(centre, angle, [&](std::size_t id) {
          ++tested;
          return id == target;
        });
        EXPECT_EQ(found, angle_between(centre, points[target]) <= angle) << "angle " << angle << " target " << target;
        // It stops at the first that passes: never more tests than `within` visits.
        std::size_t visited = 0;
        index.within(centre, angle, [&](std::size_t) { ++visited; });
        EXPECT_LE(tested, visited);
      }
    }
  }
}

TEST(SkyIndex, AnyWithinTestsStraysAlwaysAndEverythingForAnUnboundedCap) {
  auto points = scattered(100, 0.1, 3);
  points.push_back(Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN()));
  const std::size_t stray = points.size() - 1;
  nv::SkyIndex index;
  index.build(points);
  const Eigen::Vector3d far_away(-1.0, 0.0, 0.0);
  const auto is = [](std::size_t wanted) { return [wanted](std::size_t id) { return id == wanted; }; };
  EXPECT_TRUE(index.any_within(far_away, 1e-6, is(stray)));
  EXPECT_FALSE(index.any_within(far_away, 1e-6, is(0)));
  EXPECT_TRUE(index.any_within(far_away, std::numbers::pi, is(0)));
  EXPECT_TRUE(index.any_within(far_away, std::numeric_limits<double>::quiet_NaN(), is(0)));
  EXPECT_FALSE(index.any_within(Eigen::Vector3d::UnitX(), -1.0, is(0)));
  nv::SkyIndex empty;
  empty.build({});
  EXPECT_FALSE(empty.any_within(Eigen::Vector3d::UnitX(), 1.0, [](std::size_t) { return true; }));
}

}  // namespace
