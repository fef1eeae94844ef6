// The sky a frame's detections cover, which both the chance-gate searches (through the frame's
// density) and the chance measure of straight runs of leftovers weigh: one cap for both, and no
// area that could make a density out of nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <ranges>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "estimation/tracklets/detail/cascade_shared.hpp"

namespace {

using nv::detail::cascade::detections_per_steradian;
using nv::detail::cascade::sky_cover;

// A direction `angle` rad from +x, towards +y turned by `heading` about +x.
Eigen::Vector3d off_axis(double angle, double heading) {
  return Eigen::Vector3d(std::cos(angle), std::sin(angle) * std::cos(heading), std::sin(angle) * std::sin(heading));
}

TEST(SkyCover, CountsFiniteDirectionsAndTheCapThatHoldsThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double degree = std::numbers::pi / 180.0;
  // A ring of directions one degree around +x: the cap is exactly one degree wide.
  std::vector<Eigen::Vector3d> ring;
  for (int k = 0; k < 8; ++k) ring.push_back(off_axis(degree, k * std::numbers::pi / 4.0));
  const double ring_area = 2.0 * std::numbers::pi * (1.0 - std::cos(degree));
  std::vector<Eigen::Vector3d> ring_and_strays = ring;
  ring_and_strays.push_back(Eigen::Vector3d(nan, 0.0, 0.0));
  ring_and_strays.push_back(Eigen::Vector3d(inf, 1.0, 0.0));
  // A vector of any length reads as its direction.
  std::vector<Eigen::Vector3d> scaled = ring;
  for (auto& u : scaled) u *= 42164.0;
  struct Case {
    std::string name;
    std::vector<Eigen::Vector3d> directions;
    std::size_t count;
    double area;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0, 0.0},
      {"one", {Eigen::Vector3d::UnitX()}, 1, 0.0},
      {"one point twice", {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitX()}, 2, 0.0},
      {"only strays", {Eigen::Vector3d(nan, nan, nan), Eigen::Vector3d(inf, 0.0, 0.0)}, 0, 0.0},
      {"opposite directions", {Eigen::Vector3d::UnitX(), -Eigen::Vector3d::UnitX()}, 2, 0.0},
      {"ring", ring, 8, ring_area},
      {"ring with strays", ring_and_strays, 8, ring_area},
      {"ring far out", scaled, 8, ring_area},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cover = sky_cover(c.directions);
    EXPECT_EQ(cover.count, c.count);
    EXPECT_NEAR(cover.area, c.area, 1e-12 * (1.0 + c.area));
    EXPECT_TRUE(std::isfinite(detections_per_steradian(c.directions)));
    if (c.area > 0.0) EXPECT_NEAR(detections_per_steradian(c.directions) * c.area, static_cast<double>(c.count), 1e-9);
  }
}

TEST(SkyCover, ReadsDirectionsThroughAView) {
  // The leftovers' stage reads a frame's directions through their detections' indices.
  const std::vector<Eigen::Vector3d> all = {off_axis(0.01, 0.0), Eigen::Vector3d::UnitZ(), off_axis(0.01, 2.0),
                                            off_axis(0.01, 4.0)};
  const std::vector<std::size_t> frame = {0, 2, 3};
  const auto cover =
      sky_cover(frame | std::views::transform([&](std::size_t d) -> const Eigen::Vector3d& { return all[d]; }));
  const std::vector<Eigen::Vector3d> copied = {all[0], all[2], all[3]};
  EXPECT_EQ(cover.count, 3u);
  EXPECT_DOUBLE_EQ(cover.area, sky_cover(copied).area);
  EXPECT_GT(cover.area, 0.0);
}

}  // namespace
