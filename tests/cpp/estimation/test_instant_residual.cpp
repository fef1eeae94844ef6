// The residual of a motion fit worked out once per instant: it must give the residual of each
// detection exactly as the per-detection function does, and its cross-track rejection must never
// pass over a detection whose residual is within the gate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "estimation/tracklets/great_circle_fit.hpp"

namespace {

constexpr double ARCSECOND = 4.84813681109536e-6;

// A direction `along` rad along the equator from +x and `cross` rad north of it.
Eigen::Vector3d sky_at(double along, double cross) {
  return Eigen::Vector3d(std::cos(cross) * std::cos(along), std::cos(cross) * std::sin(along), std::sin(cross));
}

struct Track {
  nv::MotionFitSamples samples;
  std::vector<std::size_t> members;
};

// `count` detections `step` seconds apart moving at `rate` rad/s along the equator, bending
// north by `bend` rad/s², each off its path by `scatter` rad; noise floor `floor` rad.
Track moving(std::size_t count, double step, double rate, double bend, double scatter, double floor,
             std::mt19937& rng) {
  std::normal_distribution<double> noise(0.0, scatter);
  Track track;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = step * static_cast<double>(i);
    track.samples.times.push_back(t);
    track.samples.directions.push_back(sky_at(rate * t + noise(rng), 0.5 * bend * t * t + noise(rng)));
    track.samples.noise_floors.push_back(floor);
    track.members.push_back(i);
  }
  return track;
}

// Detections at time `time` scattered over `spread` rad around the track's direction then,
// each with a noise floor up to `floor`; returns their indices in the samples.
std::vector<std::size_t> scatter_at(Track& track, double time, double rate, double spread, double floor,
                                    std::mt19937& rng) {
  std::uniform_real_distribution<double> offset(-spread, spread), noise_floor(0.0, floor);
  std::vector<std::size_t> added;
  for (int i = 0; i < 400; ++i) {
    track.samples.times.push_back(time);
    track.samples.directions.push_back(sky_at(rate * time + offset(rng), offset(rng)));
    track.samples.noise_floors.push_back(i % 2 == 0 ? floor : noise_floor(rng));
    added.push_back(track.samples.times.size() - 1);
  }
  return added;
}

TEST(InstantResidual, GivesEachResidualExactlyAndRejectsOnlyBeyondTheGate) {
  std::mt19937 rng(5);
  // Slow and fast, straight and bending, clean and scattered tracks of 2 to 6 members, judged
  // inside their span, at their next frame and far beyond it, with both pairs of divisors.
  struct Case {
    std::size_t count;
    double rate, bend, scatter;
  };
  const Case cases[] = {
      {2, 15.0 * ARCSECOND, 0.0, 0.0}, {3, 15.0 * ARCSECOND, 0.0, ARCSECOND},          {6, 0.01, 1e-6, ARCSECOND},
      {4, 0.01, 0.0, 0.002},           {6, 300.0 * ARCSECOND, 1e-7, 30.0 * ARCSECOND}, {5, 0.019, 2e-5, 0.01}};
  std::size_t rejected = 0, within = 0;
  for (const Case& c : cases) {
    for (double floor : {ARCSECOND, 20.0 * ARCSECOND}) {
      Track track = moving(c.count, 10.0, c.rate, c.bend, c.scatter, floor, rng);
      const auto fit = nv::fit_great_circle_motion(track.samples, track.members);
      ASSERT_TRUE(fit.has_value());
      const double newest = track.samples.times[track.members.back()];
      for (double ahead : {-15.0, 10.0, 80.0, 600.0}) {
        const double time = newest + ahead;
        for (double spread : {1e-4, 0.02, 0.3}) {
          const auto detections = scatter_at(track, time, c.rate, spread, floor, rng);
          for (const auto& [line, quadratic] : {std::pair{1.0, 30.0}, std::pair{15.0, 60.0}}) {
            const nv::InstantResidual residual(*fit, time - fit->reference_time, line, quadratic);
            for (double z : {1.0, 5.0, 7.5}) {
              for (std::size_t d : detections) {
                const double expected = nv::studentized_residual_of_fit(track.samples, *fit, d, line, quadratic);
                ASSERT_EQ(residual(track.samples, d), expected);
                if (residual.surely_beyond(track.samples, d, z, floor)) {
                  ++rejected;
                  ASSERT_GT(expected, z) << "rate " << c.rate << " ahead " << ahead << " spread " << spread;
                } else if (expected <= z) {
                  ++within;
                }
              }
            }
          }
        }
      }
    }
  }
  // Both outcomes occur, so the rejection is neither vacuous nor all there is.
  EXPECT_GT(rejected, 1000u);
  EXPECT_GT(within, 1000u);
}

TEST(InstantResidual, NeverRejectsADirectionItCannotJudge) {
  std::mt19937 rng(2);
  Track track = moving(4, 10.0, 0.001, 0.0, ARCSECOND, ARCSECOND, rng);
  const auto fit = nv::fit_great_circle_motion(track.samples, track.members);
  ASSERT_TRUE(fit.has_value());
  track.samples.times.push_back(40.0);
  track.samples.directions.push_back(Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN()));
  track.samples.noise_floors.push_back(ARCSECOND);
  const nv::InstantResidual residual(*fit, 40.0 - fit->reference_time, 7.5, 30.0);
  // Not a number fails every comparison of the gate: the full residual decides.
  EXPECT_FALSE(residual.surely_beyond(track.samples, 4, 5.0, ARCSECOND));
  EXPECT_TRUE(std::isnan(residual(track.samples, 4)));
}

}  // namespace
