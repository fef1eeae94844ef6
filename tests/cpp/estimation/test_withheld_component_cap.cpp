// Withheld-pair completion scores the pairs a sky scope withheld inside each compatible group,
// but leaves a group above 512 members as it is, so one chain of arcs never costs more than
// 130 816 pair tests.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "estimation/uct/grouping_config.hpp"
#include "estimation/uct/withheld_pairs.hpp"

namespace {

// `n` tracklets 2000 s apart (beyond the 1800 s gap of the calibrated sky scope, and away from
// whole sidereal days for the first dozen) that all carry one circular-orbit hypothesis, so the
// element-range scorer finds every pair compatible; a chain of compatible verdicts joins them.
struct Chain {
  nv::GroupingEvidence evidence;
  nv::CandidatePool pool;
  nv::ScoredPairs scored;
};

Chain chain(std::size_t n) {
  Chain c;
  c.evidence.hypothesis_clouds.emplace();
  for (std::size_t k = 0; k < n; ++k) {
    const nv::ModifiedJulianDate epoch(58200, static_cast<std::int64_t>(2000.0 * 1e9 * static_cast<double>(k)),
                                       nv::TimeSystem::UTC);
    nv::Tracklet t;
    t.id = "t" + std::to_string(1000 + k);
    t.sensor_id = "s";
    c.evidence.tracklets.push_back(t);
    nv::TrackletFit fit;
    fit.epoch = epoch;
    fit.right_ascension = 0.1 * static_cast<double>(k % 60);
    fit.declination = 0.0;
    fit.observer_state = nv::CartesianState{epoch, nv::CartesianVector{6378.0, 0.0, 0.0}, std::nullopt, std::nullopt,
                                            nv::ReferenceFrame::TEME};
    c.evidence.fits.emplace_back(fit);
    c.evidence.motion_summaries.push_back({false, 0.0, 7.3e-5});
    const nv::Hypothesis h{
        epoch,
        nv::CartesianState{epoch, nv::CartesianVector{42164.0, 0.0, 0.0}, nv::CartesianVector{0.0, 3.0747, 0.0},
                           std::nullopt, nv::ReferenceFrame::TEME},
        *nv::CovarianceMatrix::try_new(Eigen::MatrixXd::Identity(6, 6),
                                       *nv::CovarianceType::inertial(nv::ReferenceFrame::TEME)),
        1.0};
    c.evidence.hypothesis_clouds->emplace_back(nv::HypothesisCloud{epoch, {h}});
    c.pool.members.push_back(k);
    c.pool.rank.push_back(k);
  }
  for (std::size_t k = 0; k + 1 < n; ++k) c.scored.verdicts.push_back({nv::PairVerdictKind::Compatible, 0.9, k, k + 1});
  c.scored.compatible_count = n - 1;
  c.scored.cannot_judge_count = n * (n - 1) / 2 - (n - 1);
  return c;
}

TEST(WithheldPairs, GroupsAboveTheCapAreLeftAsTheyAre) {
  nv::UCTCandidateGroupingConfig config;
  config.pair_scoring = nv::UCTPairScoring::element_range_overlap(50.0, 0.01, 0.01, 0.5);
  config.blocking = nv::UCTPairBlocking::sky_rate_time();
  for (const std::size_t n : {std::size_t{512}, std::size_t{513}}) {
    Chain c = chain(n);
    const std::uint64_t total = n * (n - 1) / 2;
    ASSERT_TRUE(nv::complete_withheld_pairs(c.scored, c.pool, c.evidence, config).has_value());
    EXPECT_EQ(c.scored.compatible_count + c.scored.incompatible_count + c.scored.cannot_judge_count, total);
    if (n == nv::MAX_COMPLETED_COMPONENT) {
      // Every withheld pair is now judged; only the pairs the scope offers stay unjudged here.
      EXPECT_GT(c.scored.compatible_count, total / 2) << n;
      EXPECT_EQ(c.scored.verdicts.size(), c.scored.compatible_count + c.scored.incompatible_count);
    } else {
      EXPECT_EQ(c.scored.compatible_count, n - 1) << n;
      EXPECT_EQ(c.scored.verdicts.size(), n - 1);
    }
  }
}

}  // namespace
