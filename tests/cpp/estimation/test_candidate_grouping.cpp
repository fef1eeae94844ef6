// The grouping report's derived values (refusals, the evidence-starved share, the reprs) and the
// angular model of one tracklet that the fit check of `fit_check_split` reads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "estimation/uct/candidate_grouping.hpp"
#include "estimation/uct/grouping_report.hpp"

namespace {

using nv::ReferenceFrame;

constexpr double ARCSECOND = 4.848136811095359e-6;

TEST(GroupingReport, TallyRefusalsAndStarvedShare) {
  nv::UCTVerificationTally tally;
  EXPECT_EQ(tally.total(), 0u);
  EXPECT_FALSE(tally.evidence_starved_fraction().has_value());
  tally.verified = 5;
  EXPECT_EQ(tally.refused(), 0u);
  EXPECT_FALSE(tally.evidence_starved_fraction().has_value());
  tally.unverifiable = 3;
  tally.contradicted = 1;
  EXPECT_EQ(tally.refused(), 4u);
  EXPECT_EQ(tally.total(), 9u);
  EXPECT_EQ(*tally.evidence_starved_fraction(), 0.75);
  EXPECT_EQ(tally.repr(),
            "UCTVerificationTally(verified=5, unhypothesizable=0, empty_region=0, unverifiable=3, contradicted=1)");
}

TEST(GroupingReport, StageDurationsReprSixDecimals) {
  nv::UCTGroupingStageDurations stages;
  EXPECT_EQ(stages.repr(),
            "UCTGroupingStageDurations(evidence=0.000000s, scoring=0.000000s, assembly=0.000000s, "
            "verification=0.000000s)");
  stages.evidence = nv::TimeSpan{1, 500'000'000};
  stages.verification = nv::TimeSpan{0, 1'234'567};
  EXPECT_EQ(stages.repr(),
            "UCTGroupingStageDurations(evidence=86400.500000s, scoring=0.000000s, assembly=0.000000s, "
            "verification=0.001235s)");
}

// A tracklet of `n` observations, 10 s apart, moving on a quadratic in time plus `offsets` [rad]
// added to the declination; each observation's sensor declares `noises[k % size]`.
nv::Tracklet quadratic_tracklet(std::size_t n, const std::vector<double>& offsets, const std::vector<double>& noises) {
  std::vector<nv::Observation> observations;
  for (std::size_t k = 0; k < n; ++k) {
    const double t = 10.0 * static_cast<double>(k);
    const nv::ModifiedJulianDate epoch(58200, static_cast<std::int64_t>(t * 1e9), nv::TimeSystem::UTC);
    nv::TopocentricElements angles;
    angles.right_ascension = 1.0 + 1e-4 * t + 1e-8 * t * t;
    angles.declination = 0.2 - 5e-5 * t + 2e-9 * t * t + (offsets.empty() ? 0.0 : offsets[k % offsets.size()]);
    const nv::CartesianState observer{epoch, nv::CartesianVector{6378.0, 0.0, 0.0}, std::nullopt, std::nullopt,
                                      ReferenceFrame::TEME};
    nv::Sensor sensor;
    sensor.id = "s";
    sensor.angular_noise = noises[k % noises.size()];
    observations.push_back(
        nv::Observation::create(sensor, nv::TopocentricState(angles, observer, epoch, ReferenceFrame::TEME)));
  }
  return nv::Tracklet::create("s", std::move(observations), nv::TrackletModality::OpticalAngles);
}

TEST(AngularModel, ScatterIsTheRobustResidualNeverBelowTheNoiseFloor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Noise-free motion: the scatter is the median declared noise; unusable noises count as 1".
  auto model = nv::angular_model_of_tracklet(quadratic_tracklet(9, {}, {2 * ARCSECOND, nan, -1.0}), 3e-4);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->scatter, ARCSECOND);  // sorted noises 1", 1", ..., 2": element 4 of 9 is 1"
  EXPECT_EQ(model->rate, 3e-4);
  model = nv::angular_model_of_tracklet(quadratic_tracklet(9, {}, {2 * ARCSECOND, 3 * ARCSECOND, ARCSECOND}), nan);
  EXPECT_EQ(model->scatter, 2 * ARCSECOND);
  EXPECT_EQ(model->rate, 0.0);

  // Alternating ±40" about the quadratic: the fit stays close to the truth, so the median
  // residual is near 40" and the scatter 1.4826 times it, far above the 1" floor.
  model = nv::angular_model_of_tracklet(quadratic_tracklet(40, {40 * ARCSECOND, -40 * ARCSECOND}, {ARCSECOND}), 1e-4);
  ASSERT_TRUE(model.has_value());
  EXPECT_NEAR(model->scatter / ARCSECOND, 1.4826 * 40.0, 1.4826 * 40.0 * 0.05);

  // Two observations cannot be fitted by a quadratic; an empty tracklet has no observation.
  EXPECT_EQ(nv::angular_model_of_tracklet(quadratic_tracklet(2, {}, {5 * ARCSECOND}), 1.0)->scatter, 5 * ARCSECOND);
  EXPECT_EQ(nv::angular_model_of_tracklet(nv::Tracklet{}, -1.0)->scatter, ARCSECOND);
}

}  // namespace

namespace {

std::vector<nv::Tracklet> three_arcs() {
  std::vector<nv::Tracklet> out;
  for (int k = 0; k < 3; ++k) {
    nv::Tracklet t = quadratic_tracklet(6 + static_cast<std::size_t>(k), {}, {ARCSECOND});
    t.id = std::string(1, static_cast<char>('a' + k));
    out.push_back(std::move(t));
  }
  return out;
}

TEST(CandidateGrouping, CloudsOnlyWhenAStageReadsThem) {
  auto plain = nv::group_candidate_spans(three_arcs(), nv::UCTCandidateGroupingConfig::measurement_first());
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_FALSE(plain->hypothesis_clouds.has_value());
  EXPECT_EQ(plain->report.accounted_tracklet_count(), 3u);

  nv::UCTCandidateGroupingConfig recovering = nv::UCTCandidateGroupingConfig::measurement_first();
  recovering.leftover_recovery = nv::UCTLeftoverRecovery{nv::TimeSpan::from_hours(8.0)};
  auto with_clouds = nv::group_candidate_spans(three_arcs(), recovering);
  ASSERT_TRUE(with_clouds.has_value()) << with_clouds.error().message();
  ASSERT_TRUE(with_clouds->hypothesis_clouds.has_value());
  ASSERT_EQ(with_clouds->hypothesis_clouds->size(), 3u);
  for (const auto& cloud : *with_clouds->hypothesis_clouds) EXPECT_TRUE(cloud.has_value());
}

TEST(CandidateGrouping, PrecomputedFitsAreUsedAsGiven) {
  const auto arcs = three_arcs();
  nv::OptionalFits fits;
  for (const auto& t : arcs) fits.push_back(*nv::fit_tracklet(t));
  ASSERT_TRUE(fits[0] && fits[1] && fits[2]);
  // An absent fit is not refitted: that arc is ungrouped although it could be fitted; a list
  // shorter than the tracklets leaves the rest without a fit.
  nv::OptionalFits partial{std::nullopt, fits[1]};
  auto grouped = nv::group_candidate_spans(arcs, nv::UCTCandidateGroupingConfig::measurement_first(), partial);
  ASSERT_TRUE(grouped.has_value()) << grouped.error().message();
  EXPECT_EQ(grouped->report.ungrouped_tracklet_ids, (std::vector<std::string>{"a", "c"}));
  ASSERT_EQ(grouped->report.spans.size(), 1u);
  EXPECT_EQ(grouped->report.spans[0].tracklet_ids, std::vector<std::string>{"b"});

  auto evidence = nv::build_grouping_evidence(arcs, nv::UCTCandidateGroupingConfig::measurement_first(),
                                              nv::occurrence_counts(arcs), fits, false);
  ASSERT_TRUE(evidence.has_value());
  EXPECT_TRUE(evidence->ungrouped.empty());
  ASSERT_EQ(evidence->evidence.fits.size(), 3u);
  EXPECT_EQ(evidence->evidence.fits[2]->declination, fits[2]->declination);
  EXPECT_TRUE(evidence->evidence.angles_fits.has_value());
  EXPECT_FALSE(evidence->evidence.hypothesis_clouds.has_value());
  EXPECT_TRUE(evidence->evidence.angular_models.has_value());
}

}  // namespace
