// The smallest circular arc covering a window's ascending nodes.
#include <numbers>

#include <gtest/gtest.h>

#include "launch/window_sweep.hpp"

namespace nv {
namespace {

constexpr double PI = std::numbers::pi;

TEST(RaanCoveringArc, Examples) {
  const RaanArc three = raan_covering_arc({3.0, 1.0, 2.0});
  EXPECT_EQ(three.band, (std::pair{1.0, 3.0}));
  EXPECT_EQ(three.width, 2.0 * PI - (1.0 + 2.0 * PI - 3.0));
  // Wrapping through zero: the band starts above its end.
  const RaanArc wrap = raan_covering_arc({6.2, 0.1});
  EXPECT_EQ(wrap.band, (std::pair{6.2, 0.1}));
  EXPECT_EQ(wrap.width, 2.0 * PI - (6.2 - 0.1));
  // Two equal gaps: the first in sorted order wins.
  const RaanArc halves = raan_covering_arc({PI, 0.0});
  EXPECT_EQ(halves.band, (std::pair{PI, 0.0}));
  EXPECT_EQ(halves.width, PI);
  EXPECT_EQ(raan_covering_arc({}).band, (std::pair{0.0, 0.0}));
  const RaanArc one = raan_covering_arc({0.7});
  EXPECT_EQ(one.band, (std::pair{0.7, 0.7}));
  EXPECT_EQ(one.width, 0.0);
}

}  // namespace
}  // namespace nv
