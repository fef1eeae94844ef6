// The turn test made ready for a track's newest two members judges every candidate of its gate as
// the three-detection test does, in any order of asking.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>

#include <Eigen/Core>

#include "estimation/tracklets/detail/cascade_validity.hpp"
#include "estimation/tracklets/great_circle_fit.hpp"

namespace {

using nv::detail::cascade::TurnFrom;
using nv::detail::cascade::turns_off;

constexpr double ARCSECOND = 4.84813681109536e-6;

TEST(TurnFrom, JudgesEachCandidateAsTheTripleTestDoesWhateverWasAskedBefore) {
  nv::MotionFitSamples samples;
  const auto add = [&](double t, double x, double y) {
    samples.times.push_back(t);
    samples.directions.push_back(Eigen::Vector3d(1.0, x, y).normalized());
    samples.noise_floors.push_back(ARCSECOND);
    return samples.times.size() - 1;
  };
  // A pair moving 100 arcseconds a frame; candidates that carry on, turn hard, share the pair's
  // newest epoch, lie behind the plane of the sky at it, or jump from a crawl to a race.
  const double step = 100.0 * ARCSECOND;
  const std::size_t a = add(0.0, 0.0, 0.0), b = add(10.0, step, 0.0);
  const std::size_t on = add(20.0, 2.0 * step, 0.5 * ARCSECOND);
  const std::size_t turned = add(20.0, step, step);
  const std::size_t same_epoch = add(10.0, 3.0 * step, step);
  samples.times.push_back(20.0);
  samples.directions.push_back(Eigen::Vector3d(-1.0, 0.0, 0.0));
  samples.noise_floors.push_back(ARCSECOND);
  const std::size_t behind = samples.times.size() - 1;
  const std::size_t raced = add(20.0, 40.0 * step, 0.0);
  const TurnFrom from(samples, a, b);
  const std::array<std::size_t, 8> asked{turned, on, same_epoch, behind, on, raced, turned, on};
  const std::array<bool, 8> expected{true, false, false, true, false, true, true, false};
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(from.turns_off(asked[i]), expected[i]) << i;
    EXPECT_EQ(from.turns_off(asked[i]), turns_off(samples, a, b, asked[i])) << i;
  }
  EXPECT_EQ(from.share(same_epoch), 0.0);
  // A pair at one epoch fixes no motion: no candidate turns off it.
  const std::size_t twin = add(10.0, 2.0 * step, 0.0);
  const TurnFrom standing(samples, b, twin);
  for (std::size_t c : {on, turned, raced}) EXPECT_FALSE(standing.turns_off(c)) << c;
}

}  // namespace
