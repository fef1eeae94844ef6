// The tracker's end-of-pass choice on three geostationary-rate objects a few dozen arcseconds
// apart, seen in three frames one to two minutes apart (1 arcsecond of noise): a pair's third
// member two minutes on may lie twenty sigma off its line, so two triples mixing objects lay in
// its gate as readily as object 5's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "estimation/tracklets/detail/cascade_tracker.hpp"
#include "estimation/tracklets/great_circle_fit.hpp"
#include "estimation/tracklets/regime_cascade.hpp"
#include "uniform_clutter.hpp"

namespace {

constexpr double ARCSECOND = 4.84813681109536e-6;

struct Row {
  const char* id;
  double time, ra, dec;
};

// Object-frame ids, in time order.
const std::vector<Row> ROWS = {
    {"5-0", 0.0, 0.9724889464, 0.0997089913},           {"7-0", 0.0, 0.9726423356, 0.0996910421},
    {"0-1", 70.656436682, 0.9775339351, 0.0998851111},  {"5-1", 70.656436682, 0.9776656204, 0.0997263632},
    {"7-1", 70.656436682, 0.9778055418, 0.0997005530},  {"5-2", 186.906186092, 0.9861899001, 0.0997416956},
    {"8-2", 186.906186092, 0.9858144813, 0.1001755804},
};

std::vector<std::string> ids(const std::vector<std::size_t>& members) {
  std::vector<std::string> out;
  for (std::size_t m : members) out.emplace_back(ROWS[m].id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CascadeBentTriples, CommitNothingAndLeaveTheirDetectionsToTheStagesAfter) {
  nv::MotionFitSamples samples;
  std::vector<Eigen::Vector3d> observers;
  std::vector<std::size_t> live;
  for (const Row& row : ROWS) {
    samples.times.push_back(row.time);
    samples.directions.emplace_back(std::cos(row.dec) * std::cos(row.ra), std::cos(row.dec) * std::sin(row.ra),
                                    std::sin(row.dec));
    samples.noise_floors.push_back(ARCSECOND);
    observers.emplace_back(6378.0, 0.0, 0.0);
    live.push_back(live.size());
  }
  auto committed = nv::detail::cascade::track_in_bands(samples, observers, clutter_cascade_parameters(), live);
  ASSERT_TRUE(committed.has_value());
  // 5-0, 0-1, 8-2 and 7-0, 7-1, 5-2 bend off straight motion by many sigma; together they placed
  // six detections to object 5's three and won the choice. 7-0, 0-1, 8-2 bends as far: left out
  // of the choice, it committed on its own, and dropped, it formed again in a faster band's pass,
  // where nothing contested it.
  std::vector<std::vector<std::string>> tracks;
  for (const auto& members : *committed) tracks.push_back(ids(members));
  EXPECT_EQ(tracks, (std::vector<std::vector<std::string>>{{"5-0", "5-1", "5-2"}}));
  // The stages after the tracker see every detection it left, those of the bent triples too.
  EXPECT_EQ(ids(live), (std::vector<std::string>{"0-1", "7-0", "7-1", "8-2"}));
}

}  // namespace
