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
#include "uniform_clutter.hpp"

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
  auto [samples, observers, live] =
      uniform_clutter(per_frame, FRAMES, side, CADENCE, ARCSECOND, 0x9e3779b97f4a7c15ULL + per_frame);
  const nv::RegimeCascadeParameters parameters = clutter_cascade_parameters();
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

TEST(ChanceGateSearches, SearchesOfGateStripsLookAtTheStripAlone) {
  // A fast chance chain's strip is long and narrow, or wider than long where its model error
  // across the track is large: looked up as a row of caps or as one cap, the tracker's searches
  // looked at about 40 detections a detection and the chains' at about 30, most of them well off
  // the strip.
  for (const std::size_t per_frame : {1200U, 2400U}) {
    const Work w = work_on_clutter(per_frame);
    const double detections = static_cast<double>(w.detections);
    SCOPED_TRACE(::testing::Message() << per_frame << " a frame: tracker "
                                      << static_cast<double>(w.tracker) / detections << ", chains "
                                      << static_cast<double>(w.chains) / detections);
    EXPECT_LT(static_cast<double>(w.tracker), 32.0 * detections);
    EXPECT_LT(static_cast<double>(w.chains), 20.0 * detections);
  }
}

}  // namespace
