// Whole-arc residual fit, gate components and grading of tracklet association.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "estimation/tracklets/association.hpp"

using nv::AssociationConfidence;
using nv::GateComponent;
using nv::ObservationResidual;
using nv::TrackletAssociationConfig;
using nv::TrackletResidual;

namespace {

constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

// Builds one residual per entry of `ra`, so `dec` must be at least as long, since it is indexed
// without a check. All residuals carry the same epoch: the spacing in time comes only from the
// offsets that each test hands to `fit` separately.
std::vector<ObservationResidual> angle_series(const std::vector<double>& ra, const std::vector<double>& dec) {
  std::vector<ObservationResidual> out(ra.size());
  for (std::size_t i = 0; i < ra.size(); ++i) {
    out[i].epoch = nv::ModifiedJulianDate(58200, 0, nv::TimeSystem::UTC);
    out[i].right_ascension = ra[i];
    out[i].declination = dec[i];
  }
  return out;
}

}  // namespace

// The third argument of `fit` is the cosine factor on right ascension; 1.0 leaves it unscaled.
// With centred offsets -10, 0, 10 the least-squares slope is 10 * (3e-5 - 1e-5) / 200 = 1e-6, and
// the mean is 2e-5. Declination is zero throughout, so the combined angular position and rate
// equal the right-ascension terms.
TEST(TrackletResidualFit, MeanSlopeAndMidEpoch) {
  const auto series = angle_series({1e-5, 2e-5, 3e-5}, {0.0, 0.0, 0.0});
  const std::vector<double> t{0.0, 10.0, 20.0};
  const auto fit = TrackletResidual::fit(series, t, 1.0);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(*fit->right_ascension, 2e-5, 1e-18);
  EXPECT_NEAR(*fit->right_ascension_slope, 1e-6, 1e-18);
  EXPECT_NEAR(*fit->angular_position, 2e-5, 1e-18);
  EXPECT_NEAR(*fit->angular_rate, 1e-6, 1e-18);
  EXPECT_EQ(*fit->declination, 0.0);
  // The common epoch moved on by 10 s, in nanoseconds; for these offsets the mean and the midpoint
  // are both 10 s, so the check does not tell them apart.
  EXPECT_EQ(fit->mid_epoch, nv::ModifiedJulianDate(58200, 10'000'000'000, nv::TimeSystem::UTC));
  EXPECT_EQ(fit->observation_count, 3u);
  EXPECT_FALSE(fit->range);

  // The right-ascension terms scale by the cosine of the mean declination.
  const auto halved = TrackletResidual::fit(series, t, std::cos(M_PI / 3.0));
  // The cosine of 60 degrees is 0.5, so mean and slope are both half of those above.
  EXPECT_NEAR(*halved->right_ascension, 1e-5, 1e-18);
  EXPECT_NEAR(*halved->right_ascension_slope, 5e-7, 1e-18);
}

TEST(TrackletResidualFit, MissingOrDegenerateChannels) {
  // Equal offsets: the determinant vanishes, no channel is fitted, no residual exists.
  EXPECT_FALSE(TrackletResidual::fit(angle_series({1e-5, 2e-5}, {0.0, 0.0}), std::vector<double>{5.0, 5.0}, 1.0));
  // Fewer than two residuals, or a length mismatch.
  EXPECT_FALSE(TrackletResidual::fit(angle_series({1e-5}, {0.0}), std::vector<double>{0.0}, 1.0));
  // Two residuals against one offset.
  EXPECT_FALSE(TrackletResidual::fit(angle_series({1e-5, 2e-5}, {0.0, 0.0}), std::vector<double>{0.0}, 1.0));
  // A declination missing anywhere removes every angular field; the range channel stays.
  auto series = angle_series({1e-5, 2e-5, 3e-5}, {0.0, 0.0, 0.0});
  // Only the middle declination goes, yet right ascension, complete in all three residuals, is
  // expected to be dropped with it.
  series[1].declination.reset();
  for (auto& r : series) r.range = 2.0;
  series[2].range = 4.0;
  const auto fit = TrackletResidual::fit(series, std::vector<double>{0.0, 10.0, 20.0}, 1.0);
  ASSERT_TRUE(fit);
  EXPECT_FALSE(fit->angular_position || fit->right_ascension || fit->declination_slope);
  // Ranges 2, 2, 4 have mean 8/3; the slope is (-10 * 2 + 10 * 4) / 200 = 0.1.
  EXPECT_NEAR(*fit->range, 8.0 / 3.0, 1e-15);
  EXPECT_NEAR(*fit->range_slope, 0.1, 1e-15);
  // A non-finite offset fits nothing rather than NaN slopes.
  EXPECT_FALSE(TrackletResidual::fit(angle_series({1e-5, 2e-5}, {0.0, 0.0}),
                                     std::vector<double>{0.0, std::numeric_limits<double>::infinity()}, 1.0));
}

TEST(TrackletResidualFit, EachScalarChannelLandsInItsOwnFields) {
  // Four lines of distinct means and slopes over t = 0, 10, 20: each must reach its own fields, the
  // range rate its mean alone, and a channel one residual lacks must stay empty.
  std::vector<ObservationResidual> series(3);
  // Over k = 0, 1, 2 each mean is the middle value and each slope is the step per k divided by 10
  // s: range gives 110 and 10 / 10 = 1, FDOA gives 43 and 3 / 10 = 0.3. A swapped pair of channels
  // therefore shows up at once.
  for (std::size_t i = 0; i < series.size(); ++i) {
    const double k = static_cast<double>(i);
    series[i].epoch = nv::ModifiedJulianDate(58200, 0, nv::TimeSystem::UTC);
    series[i].range = 100.0 + 10.0 * k;
    series[i].range_rate = 2.0 + 0.5 * k;
    series[i].tdoa = 3e-3 + 2e-4 * k;
    series[i].fdoa = 40.0 + 3.0 * k;
  }
  const std::vector<double> t{0.0, 10.0, 20.0};
  const auto fit = TrackletResidual::fit(series, t, 1.0);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(*fit->range, 110.0, 1e-12);
  EXPECT_NEAR(*fit->range_slope, 1.0, 1e-12);
  EXPECT_NEAR(*fit->range_rate, 2.5, 1e-12);
  EXPECT_NEAR(*fit->tdoa, 3.2e-3, 1e-15);
  EXPECT_NEAR(*fit->tdoa_slope, 2e-5, 1e-15);
  EXPECT_NEAR(*fit->fdoa, 43.0, 1e-12);
  EXPECT_NEAR(*fit->fdoa_slope, 0.3, 1e-12);
  EXPECT_FALSE(fit->angular_position || fit->right_ascension);

  // The two TDOA values left would still define a line, but a channel is fitted from all residuals
  // or not at all; the other channels must keep their slopes.
  series[1].tdoa.reset();
  const auto partial = TrackletResidual::fit(series, t, 1.0);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->tdoa || partial->tdoa_slope);
  EXPECT_NEAR(*partial->fdoa_slope, 0.3, 1e-12);
  EXPECT_NEAR(*partial->range_slope, 1.0, 1e-12);
}

// The grade is that of the worst component and the score is the largest offset divided by its low
// cutoff: in the second case 1e-4 / 1e-2 = 1e-2 for the angle and 5e-7 / 1e-5 = 5e-2 for the rate,
// so 5e-2 wins. The numbers rest on the default cutoffs of the configuration, so changing a
// default means changing this table.
TEST(TrackletGrading, BoundariesAndScore) {
  struct Case {
    const char* name;
    std::vector<GateComponent> components;
    std::optional<AssociationConfidence> expected;
    double score;
  };
  const TrackletAssociationConfig c;
  // The braces fill offset, high, medium and low cutoff in that order.
  auto angle = [&](double v) { return GateComponent{v, c.high_angle, c.medium_angle, c.low_angle}; };
  auto rate = [&](double v) { return GateComponent{v, c.high_angle_rate, c.medium_angle_rate, c.low_angle_rate}; };
  const std::vector<Case> cases{
      {"high at the high cutoff", {angle(1e-4), rate(1e-7)}, AssociationConfidence::High, 1e-2},
      {"rate pushes to medium", {angle(1e-4), rate(5e-7)}, AssociationConfidence::Medium, 5e-2},
      {"low cutoff inclusive", {angle(1e-2)}, AssociationConfidence::Low, 1.0},
      {"above low rejects", {angle(0.011), rate(0.0)}, std::nullopt, 0.0},
      {"NaN rejects", {angle(NAN_VALUE)}, std::nullopt, 0.0},
      {"nothing graded rejects", {}, std::nullopt, 0.0},
      {"zero low cutoff scores the offset", {GateComponent{0.5, 1.0, 1.0, 0.0}}, AssociationConfidence::High, 0.5},
  };
  for (const Case& k : cases) {
    const auto grade = nv::grade_gate_components(k.components);
    // A mismatch ends the test here, so `k.expected` is never dereferenced while empty below; for
    // rejected cases the table's score is not read.
    ASSERT_EQ(grade.has_value(), k.expected.has_value()) << k.name;
    if (!grade) continue;
    EXPECT_EQ(grade->confidence, *k.expected) << k.name;
    EXPECT_DOUBLE_EQ(grade->score, k.score) << k.name;
  }
}

TEST(TrackletGrading, FdoaGatesOnlyWithAllThreeCutoffs) {
  TrackletResidual r;
  r.fdoa = 100.0;
  r.fdoa_slope = 1.0;
  r.tdoa = 1e-6;
  TrackletAssociationConfig c;
  EXPECT_EQ(nv::gate_components(c, r).size(), 1u);  // TDOA only: FDOA is reported, not gated
  c.low_fdoa = 5.0;
  // One cutoff out of three still adds no component.
  EXPECT_EQ(nv::gate_components(c, r).size(), 1u);
  c.high_fdoa = 0.5;
  c.medium_fdoa = 1.0;
  const auto components = nv::gate_components(c, r);
  // Must hold before `components[1]` is read. The FDOA slope adds no component of its own, and the
  // FDOA offset comes after TDOA.
  ASSERT_EQ(components.size(), 2u);
  EXPECT_EQ(components[1].offset, 100.0);
  // The FDOA offset of 100 lies above its low cutoff of 5, which alone rejects the whole set.
  EXPECT_FALSE(nv::grade_gate_components(components));
}
