// The cascade's repairs give the detections of the tracker's short tracks to the longer tracks
// whose motion predicts them. A pair within its noise is one object standing still: its two
// detections never go to two different tracks, though each alone is predicted by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "estimation/tracklets/detail/cascade_repairs.hpp"
#include "estimation/tracklets/great_circle_fit.hpp"
#include "estimation/tracklets/regime_cascade.hpp"

namespace {

constexpr double ARCSECOND = 4.84813681109536e-6;
constexpr double CADENCE = 10.0;

struct Sky {
  nv::MotionFitSamples samples;
  std::vector<Eigen::Vector3d> observers;

  // A detection at frame `frame`, `x` and `y` arcseconds from the field's centre.
  std::size_t add(std::size_t frame, double x, double y) {
    samples.times.push_back(CADENCE * static_cast<double>(frame));
    samples.directions.push_back(Eigen::Vector3d(1.0, x * ARCSECOND, y * ARCSECOND).normalized());
    samples.noise_floors.push_back(ARCSECOND);
    observers.emplace_back(6378.0, 0.0, 0.0);
    return samples.times.size() - 1;
  }
};

TEST(StandingPairRepairs, APairWithinItsNoiseIsNeverSplitBetweenTwoTracks) {
  // Object A stands at the centre for frames 3 and 4 (the tracker's pair) and sets off east at 20
  // arcseconds a second from frame 5; its run predicts the second of the pair. Object B comes to
  // stand `offset` arcseconds from that spot at frame 6: its standing run predicts the first of
  // the pair across the frames between as well, and nothing else does.
  for (const double offset : {2.0, 3.0}) {
    SCOPED_TRACE(offset);
    Sky sky;
    std::vector<std::size_t> pair, run, standing;
    for (std::size_t f : {3, 4}) pair.push_back(sky.add(f, 0.0, 0.0));
    for (std::size_t f = 5; f < 10; ++f) run.push_back(sky.add(f, 200.0 * static_cast<double>(f - 4), 0.0));
    // Standing within the noise (a run of one direction fixes no great circle).
    const double jitter[][2] = {{0.4, -0.3}, {-0.5, 0.2}, {0.1, 0.5}, {-0.2, -0.4}};
    for (std::size_t f = 6; f < 10; ++f) {
      standing.push_back(sky.add(f, jitter[f - 6][0], offset + jitter[f - 6][1]));
    }
    nv::RegimeCascadeParameters parameters;
    parameters.rate_bands = {100.0 * ARCSECOND};
    const auto repaired =
        nv::detail::cascade::repair_tracks(sky.samples, sky.observers, {run, standing, pair}, {}, parameters);
    ASSERT_TRUE(repaired.has_value());
    const auto holding = [&](std::size_t d) {
      return std::find_if(repaired->begin(), repaired->end(), [&](const std::vector<std::size_t>& segment) {
        return std::find(segment.begin(), segment.end(), d) != segment.end();
      });
    };
    EXPECT_EQ(holding(pair[0]), holding(pair[1]));
    // The two runs keep their own detections.
    for (const auto* members : {&run, &standing}) {
      const auto at = holding(members->front());
      ASSERT_NE(at, repaired->end());
      for (std::size_t d : *members) EXPECT_EQ(holding(d), at);
    }
  }
}

}  // namespace
