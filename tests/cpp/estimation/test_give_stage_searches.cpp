// The cascade's give stage searches a tracklet's frames again only when the answer can change:
// a crowded field holds thousands of tracklets that each found a detection they may not take, and
// searching them all again in every pass while one object's track grows a frame a pass made the
// stage's work grow with the length of the longest such growth.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "estimation/tracklets/detail/cascade_validity.hpp"
#include "estimation/tracklets/great_circle_fit.hpp"

namespace {

constexpr double ARCSECOND = 4.84813681109536e-6;
constexpr double CADENCE = 10.0;
constexpr std::size_t FRAMES = 10;
constexpr double RATE = 10.0 * ARCSECOND;  // rad/s
constexpr double K_SIGMA_GATE = 5.0;

struct Sky {
  nv::MotionFitSamples samples;
  std::vector<std::vector<std::size_t>> segments;
  std::vector<std::size_t> grower, free_of_grower;  // the growing object's tracklet and its free detections
  std::vector<std::vector<std::size_t>> decliners, holders;

  std::size_t add(std::size_t frame, double x, double y) {
    samples.times.push_back(CADENCE * static_cast<double>(frame));
    samples.directions.push_back(Eigen::Vector3d(1.0, x, y).normalized());
    samples.noise_floors.push_back(ARCSECOND);
    return samples.times.size() - 1;
  }

  // Every detection, in time order.
  std::vector<std::size_t> live() const {
    std::vector<std::size_t> out;
    for (std::size_t f = 0; f < FRAMES; ++f) {
      for (std::size_t i = 0; i < samples.times.size(); ++i) {
        if (samples.times[i] == CADENCE * static_cast<double>(f)) out.push_back(i);
      }
    }
    return out;
  }
};

// One object whose tracklet holds its first four frames and whose later detections are free: the
// stage gives it one more frame a pass. Beside it, `pairs` crossings far from it and from each
// other: a tracklet missing its middle frame, whose detection there lies on its motion (half a
// noise floor off), held by a crossing tracklet that predicts it better. The first declines that
// detection in every pass.
Sky crossings_beside_a_growing_track(std::size_t pairs) {
  Sky sky;
  for (std::size_t f = 0; f < FRAMES; ++f) {
    const std::size_t d = sky.add(f, 0.001 + RATE * CADENCE * static_cast<double>(f), 0.0);
    (f < 4 ? sky.grower : sky.free_of_grower).push_back(d);
  }
  sky.segments.push_back(sky.grower);
  for (std::size_t j = 0; j < pairs; ++j) {
    const double x0 = 0.01 * static_cast<double>(j + 1), y0 = 0.005;
    const auto x_at = [&](std::size_t f) { return x0 + RATE * CADENCE * static_cast<double>(f); };
    std::vector<std::size_t> decliner, holder;
    for (std::size_t f : {0, 1, 3, 4}) decliner.push_back(sky.add(f, x_at(f), y0));
    // The holder crosses the decliner's path at frame 2, moving across it.
    const double y_cross = y0 + 0.5 * ARCSECOND;
    for (std::size_t f = 0; f < 5; ++f) {
      holder.push_back(sky.add(f, x_at(2), y_cross + RATE * CADENCE * (static_cast<double>(f) - 2.0)));
    }
    sky.segments.push_back(decliner);
    sky.segments.push_back(holder);
    sky.decliners.push_back(decliner);
    sky.holders.push_back(holder);
  }
  return sky;
}

TEST(GiveStageSearches, ATrackletThatDeclinedWhatCannotChangeIsNotSearchedInEveryPass) {
  for (const std::size_t pairs : {std::size_t{4}, std::size_t{16}}) {
    SCOPED_TRACE(pairs);
    Sky sky = crossings_beside_a_growing_track(pairs);
    const std::vector<std::size_t> live = sky.live();
    std::size_t searches = 0;
    ASSERT_TRUE(nv::detail::cascade::give_detections_to_their_own_tracks(sky.samples, sky.segments, live, 2,
                                                                         K_SIGMA_GATE, 300.0, 1000.0, &searches));
    // The growing object takes every frame of its own, one a pass; the crossings stay as they were.
    std::vector<std::size_t> whole = sky.grower;
    whole.insert(whole.end(), sky.free_of_grower.begin(), sky.free_of_grower.end());
    ASSERT_EQ(sky.segments.size(), 1 + 2 * pairs);
    EXPECT_EQ(sky.segments[0], whole);
    for (std::size_t j = 0; j < pairs; ++j) {
      EXPECT_EQ(sky.segments[1 + 2 * j], sky.decliners[j]);
      EXPECT_EQ(sky.segments[2 + 2 * j], sky.holders[j]);
    }
    // Each crossing tracklet is searched once; the growing one once a pass (six takes and the pass
    // that finds nothing more). Searching the decliners in every pass costs seven times the pairs.
    EXPECT_LE(searches, 2 * pairs + FRAMES);
  }
}

}  // namespace
