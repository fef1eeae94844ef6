// The cascade's searches on a field of unrelated detections at a fixed density: the work of each
// detection must not grow with the field. Fast chance chains' gates span degrees; on a wider field
// their edges no longer cut them off, and judging every detection in such a gate made the
// tracker's and the chains' searches grow with the field while their choice stayed chance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "estimation/tracklets/detail/cascade_repairs.hpp"
#include "estimation/tracklets/detail/cascade_tracker.hpp"
#include "estimation/tracklets/great_circle_fit.hpp"
#include "estimation/tracklets/regime_cascade.hpp"

namespace {

constexpr double ARCSECOND = 4.84813681109536e-6;
constexpr double CADENCE = 10.0;
constexpr std::size_t FRAMES = 8;
// Detections a steradian: 250 a frame in a square 0.2 rad across.
constexpr double DENSITY = 250.0 / (0.2 * 0.2);

struct Work {
  std::size_t detections = 0, tracker = 0, chains = 0;
};

// `per_frame` unrelated detections a frame, anywhere in a square field around one direction, at
// the fixed density; the detections the tracker and the chains' absorption looked at.
Work work_on_clutter(std::size_t per_frame) {
  const double side = std::sqrt(static_cast<double>(per_frame) / DENSITY);
  nv::MotionFitSamples samples;
  std::vector<Eigen::Vector3d> observers;
  std::uint64_t state = 0x9e3779b97f4a7c15ULL + per_frame;
  const auto uniform = [&] {  // in [-1/2, 1/2)
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  std::vector<std::size_t> live;
  for (std::size_t f = 0; f < FRAMES; ++f) {
    for (std::size_t j = 0; j < per_frame; ++j) {
      const double x = side * uniform(), y = side * uniform();
      samples.times.push_back(CADENCE * static_cast<double>(f));
      samples.directions.push_back(Eigen::Vector3d(1.0, std::tan(x), std::tan(y)).normalized());
      samples.noise_floors.push_back(ARCSECOND);
      observers.emplace_back(6378.0, 0.0, 0.0);
      live.push_back(live.size());
    }
  }
  nv::RegimeCascadeParameters parameters;
  for (double rate : {40.0, 400.0, 4000.0, 8000.0}) parameters.rate_bands.push_back(rate * ARCSECOND);
  Work work;
  work.detections = live.size();
  auto committed = nv::detail::cascade::track_in_bands(samples, observers, parameters, live, &work.tracker);
  EXPECT_TRUE(committed.has_value());
  if (!committed) return work;
  auto repaired = nv::detail::cascade::repair_tracks(samples, observers, *committed, live, parameters, &work.chains);
  EXPECT_TRUE(repaired.has_value());
  return work;
}

TEST(ChanceGateSearches, WorkPerDetectionOnClutterDoesNotGrowWithTheFieldAtAFixedDensity) {
  // Fields wide enough that the fastest chance tracks' gates (degrees long) lie mostly inside.
  const Work small = work_on_clutter(1200), large = work_on_clutter(2400);
  const auto per_detection = [](std::size_t visited, const Work& w) {
    return static_cast<double>(visited) / static_cast<double>(w.detections);
  };
  SCOPED_TRACE(::testing::Message() << "tracker " << per_detection(small.tracker, small) << " -> "
                                    << per_detection(large.tracker, large) << ", chains "
                                    << per_detection(small.chains, small) << " -> "
                                    << per_detection(large.chains, large));
  // Twice the detections over twice the field: each chain's search meets about as many. Judging
  // every detection of a gate, it met 1.4 times as many.
  EXPECT_LE(per_detection(large.chains, large), 1.25 * per_detection(small.chains, small));
  // A track's search looks at the strip of its gate, and a gate that would hold more than a few
  // dozen unrelated detections only at its least few: the tracks of a detection look at fewer
  // than 64 in all (a hundred and more when each looked at the whole disc of its gate).
  for (const Work* w : {&small, &large}) EXPECT_LT(per_detection(w->tracker, *w), 64.0);
}

}  // namespace
