// The tracker's pair births on a field of unrelated detections of one size: the work of each
// detection must not grow with how many share the field. In a crowded frame most detections near
// a seed already hold their share of pairs; passed over one by one, they made a seed whose near
// detections all did draw ring after ring across them, thousands of visits a detection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "estimation/tracklets/detail/cascade_tracker.hpp"
#include "estimation/tracklets/great_circle_fit.hpp"
#include "estimation/tracklets/regime_cascade.hpp"
#include "uniform_clutter.hpp"

namespace {

constexpr double ARCSECOND = 4.84813681109536e-6;
constexpr double CADENCE = 10.0;
constexpr double FIELD = 0.2;  // rad across

struct Work {
  std::size_t detections = 0, pairs = 0;
  double per_detection() const { return static_cast<double>(pairs) / static_cast<double>(detections); }
};

// `per_frame` unrelated detections a frame anywhere in the field; the detections the seeds' pair
// searches looked at.
Work pair_work_on_clutter(std::size_t per_frame, std::size_t frames) {
  auto [samples, observers, live] =
      uniform_clutter(per_frame, frames, FIELD, CADENCE, ARCSECOND, 0x2545f4914f6cdd1dULL + per_frame);
  const nv::RegimeCascadeParameters parameters = clutter_cascade_parameters();
  Work work;
  work.detections = live.size();
  std::size_t continuations = 0;
  auto committed =
      nv::detail::cascade::track_in_bands(samples, observers, parameters, live, &continuations, &work.pairs);
  EXPECT_TRUE(committed.has_value());
  return work;
}

TEST(PairBirthSearches, VisitsPerDetectionDoNotGrowWithTheDensityOfTheField) {
  const Work sparse = pair_work_on_clutter(250, 3), dense = pair_work_on_clutter(2000, 3);
  SCOPED_TRACE(::testing::Message() << "pair searches' visits a detection " << sparse.per_detection() << " -> "
                                    << dense.per_detection());
  EXPECT_GT(sparse.pairs, 0U);
  // Eight times the detections in the same field: a seed's pair search meets about as many live
  // detections. Passing over the saturated ones one by one, it met five times as many.
  EXPECT_LE(dense.per_detection(), 1.3 * sparse.per_detection());
}

}  // namespace
