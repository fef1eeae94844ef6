// The sky index's existence search: it must find a direction wherever it lies in the cap, on
// either side of every cut, and stop at the first that passes. Its search of the live directions
// must visit exactly the directions of the cap that are not retired, wherever the retired ones lie.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <string>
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

std::set<std::size_t> live_within(const nv::SkyIndex& index, const Eigen::Vector3d& centre, double angle) {
  std::set<std::size_t> out;
  index.within_live(centre, angle, [&](std::size_t id) { EXPECT_TRUE(out.insert(id).second) << "twice: " << id; });
  return out;
}

std::set<std::size_t> all_within(const nv::SkyIndex& index, const Eigen::Vector3d& centre, double angle) {
  std::set<std::size_t> out;
  index.within(centre, angle, [&](std::size_t id) { out.insert(id); });
  return out;
}

TEST(SkyIndex, LiveSearchVisitsExactlyTheCapsDirectionsThatAreNotRetired) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::size_t count;
    bool strays;                              // two non-finite directions at the end
    std::function<bool(std::size_t)> retire;  // which positions to retire
  };
  const std::vector<Case> cases = {
      {"empty index", 0, false, [](std::size_t) { return true; }},
      {"only strays, one retired", 0, true, [](std::size_t id) { return id == 0; }},
      {"none retired", 400, true, [](std::size_t) { return false; }},
      {"every third retired", 400, true, [](std::size_t id) { return id % 3 == 0; }},
      {"all but one retired", 400, true, [](std::size_t id) { return id != 123; }},
      {"all retired", 400, true, [](std::size_t) { return true; }},
      {"a whole region retired", 400, false, [](std::size_t) { return false; }},  // see below
      {"one leaf's worth", 6, false, [](std::size_t id) { return id == 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto points = scattered(c.count, 0.1, 5);
    if (c.strays) {
      points.push_back(Eigen::Vector3d(nan, 0.0, 0.0));
      points.push_back(Eigen::Vector3d(inf, 1.0, 0.0));
    }
    nv::SkyIndex index;
    index.build(points);
    std::vector<char> retired(points.size(), 0);
    for (std::size_t id = 0; id < points.size(); ++id) {
      // The region: every direction on one side of the field, so whole subtrees hold nothing live.
      const bool region = c.name == "a whole region retired" && points[id].allFinite() && points[id].y() > 0.02;
      if (c.retire(id) || region) {
        retired[id] = 1;
        index.retire(id);
        index.retire(id);  // twice is once
      }
    }
    index.retire(points.size() + 5);  // beyond the index: ignored
    const std::vector<Eigen::Vector3d> centres = {Eigen::Vector3d::UnitX(),
                                                  Eigen::Vector3d(1.0, 0.05, -0.03).normalized(),
                                                  Eigen::Vector3d(-1.0, 0.0, 0.0), Eigen::Vector3d(nan, 1.0, 0.0)};
    for (const Eigen::Vector3d& centre : centres) {
      for (double angle : {0.0, 1e-3, 0.03, 0.2, std::numbers::pi, nan, -1.0}) {
        const auto all = all_within(index, centre, angle);
        std::set<std::size_t> expected;
        for (std::size_t id : all) {
          if (retired[id] == 0) expected.insert(id);
        }
        EXPECT_EQ(live_within(index, centre, angle), expected) << "angle " << angle;
        for (std::size_t id = 0; id < points.size(); ++id) EXPECT_EQ(index.retired(id), retired[id] != 0);
      }
    }
    // The other searches see every direction while marks stand, and restoring brings them all back.
    for (const Eigen::Vector3d& centre : centres) {
      for (double angle : {1e-3, 0.03, std::numbers::pi}) {
        std::set<std::size_t> all_by_strip;
        index.within_strip(centre, Eigen::Vector3d::UnitY(), 0.06, 0.01,
                           [&](std::size_t id) { all_by_strip.insert(id); });
        const auto all = all_within(index, centre, angle);
        index.restore();
        EXPECT_EQ(live_within(index, centre, angle), all) << "angle " << angle;
        std::set<std::size_t> strip_after;
        index.within_strip(centre, Eigen::Vector3d::UnitY(), 0.06, 0.01,
                           [&](std::size_t id) { strip_after.insert(id); });
        EXPECT_EQ(strip_after, all_by_strip);
      }
    }
    for (std::size_t id = 0; id < points.size(); ++id) EXPECT_FALSE(index.retired(id));
    // Marks retired again after a restore count again from the full tree, and a new build clears them.
    if (!points.empty()) {
      index.retire(0);
      EXPECT_EQ(live_within(index, Eigen::Vector3d::UnitX(), std::numbers::pi).count(0), 0U);
      index.build(points);
      EXPECT_EQ(live_within(index, Eigen::Vector3d::UnitX(), std::numbers::pi).size(), points.size());
    }
  }
}

}  // namespace
