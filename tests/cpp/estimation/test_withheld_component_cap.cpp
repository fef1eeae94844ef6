// Withheld-pair completion scores the pairs a sky scope withheld inside each small compatible
// group up front and leaves a larger group to the merges, which judge the withheld pairs between
// the two components they would join: a chain of arcs of many objects costs the pairs inside the
// spans it forms plus a few per refused merge, not the square of its length.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "estimation/observation/observation.hpp"
#include "estimation/uct/candidate_grouping.hpp"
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
  for (const std::size_t n : {nv::MAX_COMPLETED_COMPONENT, nv::MAX_COMPLETED_COMPONENT + 1}) {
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

// `n` tracklets 2000 s apart, `per_object` consecutive ones per object: each carries one
// circular-orbit hypothesis whose radius grows by 500 km per object, so the element-range scorer
// finds two arcs compatible exactly when they belong to one object. Compatible verdicts link
// each arc to the next, across objects too (score 0.5, against 0.9 within an object), so one
// chain joins every arc while no pair beyond the first neighbours was offered.
Chain objects(std::size_t n, std::size_t per_object) {
  Chain c;
  c.evidence.hypothesis_clouds.emplace();
  for (std::size_t k = 0; k < n; ++k) {
    const nv::ModifiedJulianDate epoch(58200, static_cast<std::int64_t>(2000.0 * 1e9 * static_cast<double>(k)),
                                       nv::TimeSystem::UTC);
    const nv::CartesianState observer{epoch, nv::CartesianVector{6378.0, 0.0, 0.0}, std::nullopt, std::nullopt,
                                      nv::ReferenceFrame::TEME};
    nv::TopocentricElements angles;
    angles.right_ascension = 0.1 * static_cast<double>(k % 60);
    angles.declination = 0.0;
    nv::Tracklet t;
    t.id = "t" + std::to_string(1000 + k);
    t.sensor_id = "s";
    t.observations.push_back(
        nv::Observation::create(nv::Sensor{}, nv::TopocentricState(angles, observer, epoch, nv::ReferenceFrame::TEME)));
    c.evidence.tracklets.push_back(t);
    nv::TrackletFit fit;
    fit.epoch = epoch;
    fit.right_ascension = *angles.right_ascension;
    fit.declination = 0.0;
    fit.observer_state = observer;
    c.evidence.fits.emplace_back(fit);
    c.evidence.motion_summaries.push_back({false, 0.0, 7.3e-5});
    const double radius = 42164.0 + 500.0 * static_cast<double>(k / per_object);
    const nv::Hypothesis h{epoch,
                           nv::CartesianState{epoch, nv::CartesianVector{radius, 0.0, 0.0},
                                              nv::CartesianVector{0.0, std::sqrt(398600.4418 / radius), 0.0},
                                              std::nullopt, nv::ReferenceFrame::TEME},
                           *nv::CovarianceMatrix::try_new(Eigen::MatrixXd::Identity(6, 6),
                                                          *nv::CovarianceType::inertial(nv::ReferenceFrame::TEME)),
                           1.0};
    c.evidence.hypothesis_clouds->emplace_back(nv::HypothesisCloud{epoch, {h}});
    c.pool.members.push_back(k);
    c.pool.rank.push_back(k);
  }
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const bool same = k / per_object == (k + 1) / per_object;
    c.scored.verdicts.push_back({nv::PairVerdictKind::Compatible, same ? 0.9 : 0.5, k, k + 1});
  }
  c.scored.compatible_count = n - 1;
  c.scored.cannot_judge_count = n * (n - 1) / 2 - (n - 1);
  return c;
}

TEST(WithheldPairs, MergesOfALargeGroupJudgeOnlyThePairsTheyNeed) {
  constexpr std::size_t n = 200, per_object = 20, objects_count = n / per_object;
  static_assert(n > nv::MAX_COMPLETED_COMPONENT);
  nv::UCTCandidateGroupingConfig config;
  config.pair_scoring = nv::UCTPairScoring::element_range_overlap(50.0, 0.01, 0.01, 0.5);
  config.ambiguity_score_margin = 0.0;
  // No cross-night fold: every pair beyond the 1800 s gap is withheld.
  config.blocking =
      *nv::UCTPairBlocking::sky_rate_time_with(nv::TimeSpan::from_seconds(1800.0), nv::TimeSpan{}, 2.0, 0.003, 20000.0);
  Chain c = objects(n, per_object);
  nv::WithheldJudgements judged;
  auto report = nv::assemble_with_evidence(c.evidence, c.scored, {}, c.pool, config, {}, judged);
  ASSERT_TRUE(report.has_value()) << report.error().message();

  // One span per object, none mixing two.
  std::set<std::set<std::string>> spans, expected;
  for (const auto& span : report->spans) spans.emplace(span.tracklet_ids.begin(), span.tracklet_ids.end());
  for (std::size_t o = 0; o < objects_count; ++o) {
    std::set<std::string> ids;
    for (std::size_t k = o * per_object; k < (o + 1) * per_object; ++k) ids.insert(c.evidence.tracklets[k].id);
    expected.insert(ids);
  }
  EXPECT_EQ(spans, expected);
  EXPECT_TRUE(report->ungrouped_tracklet_ids.empty());
  // Every pair inside a span was judged, and compatible, with the nine links across objects.
  const std::uint64_t inside = objects_count * per_object * (per_object - 1) / 2;
  EXPECT_EQ(report->compatible_pair_count, inside + objects_count - 1);
  // Each refused link judged one block of pairs between its two objects, and no more: scoring
  // every pair of the chain would judge 19 701 withheld pairs, 17 991 of them incompatible.
  EXPECT_GE(report->incompatible_pair_count, objects_count - 1);
  EXPECT_LE(report->incompatible_pair_count, 16 * (objects_count - 1));
  EXPECT_EQ(report->compatible_pair_count + report->incompatible_pair_count + report->cannot_judge_pair_count,
            n * (n - 1) / 2);
}

}  // namespace
