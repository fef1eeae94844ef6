// Grading of observation residuals against the nested association cutoffs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "estimation/association/association.hpp"

using nv::AssociationConfidence;
using nv::Observation;
using nv::ObservationResidual;
using nv::ScoredAssociation;

namespace {
// Serves both as a residual component and as a cutoff. Any ordered comparison with NaN is false,
// so the grading must turn it into "no confidence" instead of letting it fall through to a level.
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

// One row of the grading table. Rows are filled by position, so the field order must stay in step
// with the columns below. An empty optional means the component was not measured, which differs
// from a measured 0.0; an empty `expected` means the residual gets no grade at all.
struct GradeCase {
  const char* name;
  std::optional<double> range, cross_line_of_sight, range_rate, ra_rate, dec_rate, fdoa;
  std::optional<AssociationConfidence> expected;
};

// Starts from a value-initialised residual and copies only the components the table varies, so
// whatever else the residual holds is the same in every row.
ObservationResidual residual_of(const GradeCase& c) {
  ObservationResidual r{};
  r.range = c.range;
  r.cross_line_of_sight = c.cross_line_of_sight;
  r.range_rate = c.range_rate;
  r.right_ascension_rate = c.ra_rate;
  r.declination_rate = c.dec_rate;
  r.fdoa = c.fdoa;
  return r;
}
}  // namespace

// Probes each cutoff from both sides. The limits are inclusive and apply to the magnitude: a range
// of 5.0 is High, 5.0001 is Medium, -50.0 is still Medium, 500.0 is Low and 501.0 gets nothing.
TEST(AssociationGrading, BuiltInCutoffsTable) {
  constexpr auto H = AssociationConfidence::High;
  constexpr auto M = AssociationConfidence::Medium;
  constexpr auto L = AssociationConfidence::Low;
  const std::optional<AssociationConfidence> none;
  // Each component present is graded separately and the worst one decides: a range of 60.0 is Low
  // although the sideways miss of 1.0 would be High. The two angular rates count as one component,
  // so 3e-8 and 4e-8 are graded as 5e-8. One component beyond its Low limit, or NaN, removes the
  // grade even when the others are High.
  const std::vector<GradeCase> cases{
      {"range exactly high", 5.0, {}, {}, {}, {}, {}, H},
      {"range just above high", 5.0001, {}, {}, {}, {}, {}, M},
      {"negative range on magnitude", -50.0, {}, {}, {}, {}, {}, M},
      {"range exactly low", 500.0, {}, {}, {}, {}, {}, L},
      {"range beyond low", 501.0, {}, {}, {}, {}, {}, none},
      {"NaN range rejects", NAN_VALUE, {}, {}, {}, {}, {}, none},
      {"cross line of sight when no range", {}, 4.0, {}, {}, {}, {}, H},
      {"range larger than the sideways miss", 60.0, 1.0, {}, {}, {}, {}, L},
      {"sideways miss larger than the range", 1.0, 30.0, {}, {}, {}, {}, M},
      {"sideways miss beyond low at the right range", 0.0, 2000.0, {}, {}, {}, {}, none},
      {"NaN sideways miss rejects", 1.0, NAN_VALUE, {}, {}, {}, {}, none},
      {"range rate alone", {}, {}, 2e-4, {}, {}, {}, M},
      {"rates combine in quadrature", {}, {}, {}, 3e-8, 4e-8, {}, M},
      {"right ascension rate alone on magnitude", {}, {}, {}, -2e-8, {}, {}, M},
      {"declination rate alone", {}, {}, {}, {}, 5e-9, {}, H},
      {"fdoa exactly medium", {}, {}, {}, {}, {}, -5.0, M},
      {"worst component decides", 1.0, {}, 5e-3, {}, {}, 0.1, L},
      {"a later rejection rejects", 1.0, {}, {}, {}, {}, 51.0, none},
      {"NaN fdoa rejects", 1.0, {}, {}, {}, {}, NAN_VALUE, none},
      {"nothing graded", {}, {}, {}, {}, {}, {}, none},
  };
  // EXPECT instead of ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(nv::grade_residual(residual_of(c), nv::config::AssociationConfig{}).confidence, c.expected) << c.name;
}

// The same range of 2.5 is graded with two tables to show that the cutoffs come from the argument:
// above 1.0 and 2.0 but within 3.0 it is Low, while the default table puts it within 5.0 and so
// High.
TEST(AssociationGrading, CutoffsFromTheGivenTableAndNaNCutoffs) {
  nv::config::AssociationConfig tight{};
  tight.high_range = 1.0;
  tight.medium_range = 2.0;
  tight.low_range = 3.0;
  ObservationResidual r{};
  r.range = 2.5;
  EXPECT_EQ(nv::grade_residual(r, tight).confidence, AssociationConfidence::Low);
  EXPECT_EQ(nv::grade_residual(r, nv::config::AssociationConfig{}).confidence, AssociationConfidence::High);
  // Low was the only level that could still take 2.5, so with a NaN cutoff there the residual has
  // to end up ungraded, not accepted.
  tight.low_range = NAN_VALUE;
  EXPECT_EQ(nv::grade_residual(r, tight).confidence, std::nullopt);
  // The score is the largest graded magnitude, each in its own unit.
  ObservationResidual mixed{};
  // The magnitude 30.0 lies between the High limit of 5.0 and the Medium limit of 50.0. It also
  // exceeds the range rate's 2e-5, so it supplies the score, with its sign dropped.
  mixed.range = -30.0;
  mixed.range_rate = 2e-5;
  const auto grade = nv::grade_residual(mixed, nv::config::AssociationConfig{});
  EXPECT_EQ(grade.confidence, AssociationConfidence::Medium);
  EXPECT_EQ(grade.score, 30.0);
  ObservationResidual rates{};
  // The combined rate is sqrt(6² + 8²) · 1e-9 = 1e-8, and that is also the score. The tolerance of
  // 1e-22 leaves room only for rounding in the square root.
  rates.right_ascension_rate = 6e-9;
  rates.declination_rate = 8e-9;
  EXPECT_EQ(nv::grade_residual(rates, nv::config::AssociationConfig{}).confidence, AssociationConfidence::High);
  EXPECT_NEAR(nv::grade_residual(rates, nv::config::AssociationConfig{}).score, 1e-8, 1e-22);
}

namespace {
const nv::ModifiedJulianDate EPOCH(60000, 0, nv::TimeSystem::UTC);

// Builds observations that share sensor, epoch and geometry. The tests tell them apart by id and
// by their position in the list, so the measured elements can stay at their defaults.
std::vector<Observation> observations(std::size_t n) {
  const nv::CartesianState origin{EPOCH, nv::CartesianVector{6378.0, 0.0, 0.0}, nv::CartesianVector{0.0, 0.46, 0.0},
                                  std::nullopt, nv::ReferenceFrame::TEME};
  std::vector<Observation> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(Observation::create(
        nv::Sensor{}, nv::TopocentricState(nv::TopocentricElements{}, origin, EPOCH, nv::ReferenceFrame::TEME)));
  return out;
}

// Fills the id from the same entry the index points to. The two play different parts: the index
// says which observation is claimed, the id is what the report shows. The residual stays empty
// because the score is given directly.
ScoredAssociation candidate(const std::vector<Observation>& obs, std::size_t index, std::string satellite,
                            AssociationConfidence confidence, double score) {
  return {{ObservationResidual{}, obs[index].id, std::move(satellite), confidence}, score, index};
}

// Keeps the order of the report, so comparing the result with a list checks the order of
// acceptance as well as the set of pairs.
std::vector<std::pair<std::string, std::string>> pairs(const nv::CollectionAssociationReport& report) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : report.associations) out.emplace_back(a.observation_id, a.satellite_id);
  return out;
}
}  // namespace

TEST(CollectionAssociationReport, GreedyExamples) {
  constexpr auto H = AssociationConfidence::High;
  constexpr auto M = AssociationConfidence::Medium;
  constexpr auto L = AssociationConfidence::Low;
  const auto obs = observations(2);
  // Both grade High against one satellite: the smaller score takes it.
  auto report = nv::build_association_report(obs, {candidate(obs, 0, "s1", H, 2.0), candidate(obs, 1, "s1", H, 1.0)});
  // The score of 1.0 beats 2.0, so the second observation gets the satellite. The first has no
  // other candidate and must appear as an orphan.
  EXPECT_EQ(pairs(report), (std::vector<std::pair<std::string, std::string>>{{obs[1].id, "s1"}}));
  ASSERT_EQ(report.orphan_observations.size(), 1u);
  EXPECT_EQ(report.orphan_observations[0].id, obs[0].id);
  EXPECT_TRUE(report.moving_satellite_ids.empty());
  // 36 characters is the length of a UUID written with its hyphens.
  EXPECT_EQ(report.id.size(), 36u);
  // A High pair wins whatever the scores; the satellite is then claimed for the Medium one.
  report = nv::build_association_report(
      obs, {candidate(obs, 0, "s1", H, 40.0), candidate(obs, 0, "s2", M, 3.0), candidate(obs, 1, "s1", M, 1.0)});
  // Once observation 0 and "s1" are taken by the High pair, both Medium candidates are blocked:
  // one reuses the observation, the other the satellite. Observation 1 is left without a partner
  // despite having the best score.
  EXPECT_EQ(pairs(report), (std::vector<std::pair<std::string, std::string>>{{obs[0].id, "s1"}}));
  EXPECT_TRUE(report.moving_satellite_ids.empty());
  // An accepted Low pair marks its satellite as moving; the accepted High one does not.
  report = nv::build_association_report(obs, {candidate(obs, 0, "s1", L, 0.5), candidate(obs, 1, "s2", H, 9.0)});
  EXPECT_EQ(report.moving_satellite_ids, std::vector<std::string>{"s1"});
  EXPECT_TRUE(report.orphan_observations.empty());
}

TEST(CollectionAssociationReport, RepeatedObservationIdsAreEachAccountedForOnce) {
  auto obs = observations(2);
  // With equal ids, claims tracked by id would block the second observation after the first was
  // accepted. Both pairs can only come out if claims go by list index.
  obs[1].id = obs[0].id;
  const auto report = nv::build_association_report(obs, {candidate(obs, 0, "s1", AssociationConfidence::High, 1.0),
                                                         candidate(obs, 1, "s2", AssociationConfidence::High, 2.0)});
  EXPECT_EQ(report.associations.size(), 2u);
  EXPECT_TRUE(report.orphan_observations.empty());
  // An index outside the collection never claims anything.
  const auto stray =
      nv::build_association_report(obs, {{{ObservationResidual{}, "x", "s1", AssociationConfidence::High}, 0.0, 7}});
  // Index 7 points past a list of two. The candidate has to be dropped without being used for a
  // lookup, and both observations stay orphans.
  EXPECT_TRUE(stray.associations.empty());
  EXPECT_EQ(stray.orphan_observations.size(), 2u);
}

// Independent restatement: repeatedly accept the valid candidate smallest in (level, score,
// candidate order) until none is valid.
TEST(CollectionAssociationReport, GreedyMatchesBruteForceOnRandomSmallCases) {
  // The fixed seed gives the engine the same sequence in every run, so a failing trial can be
  // repeated.
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    // The ranges are kept small so that candidates often compete for the same observation or
    // satellite. Zero candidates can occur too, which covers the report made of orphans only.
    const std::size_t n_obs = 1 + rng() % 4, n_sat = 1 + rng() % 4, n_cand = rng() % 10;
    const auto obs = observations(n_obs);
    std::vector<ScoredAssociation> cands;
    for (std::size_t k = 0; k < n_cand; ++k)
      cands.push_back(candidate(obs, rng() % n_obs, "s" + std::to_string(rng() % n_sat),
                                static_cast<AssociationConfidence>(rng() % 3), static_cast<double>(rng() % 4)));
    std::vector<bool> obs_used(n_obs), used(cands.size());
    std::vector<std::string> sats;
    std::vector<std::pair<std::string, std::string>> expected;
    // Each pass accepts one candidate and uses up its observation, so the loop ends after at most
    // n_obs acceptances.
    for (;;) {
      std::optional<std::size_t> best;
      for (std::size_t k = 0; k < cands.size(); ++k) {
        const auto& c = cands[k];
        if (obs_used[c.observation_index] || std::ranges::find(sats, c.association.satellite_id) != sats.end())
          continue;
        // Tuples compare from left to right: level first, then score, then position. Scores are
        // drawn from just 0 to 3, so ties are common, and the position makes every key distinct
        // and the expected result unique.
        auto key = [&](std::size_t j) {
          return std::tuple(nv::enum_code(cands[j].association.confidence), cands[j].score, j);
        };
        if (!best || key(k) < key(*best)) best = k;
      }
      if (!best) break;
      obs_used[cands[*best].observation_index] = true;
      sats.push_back(cands[*best].association.satellite_id);
      expected.emplace_back(cands[*best].association.observation_id, cands[*best].association.satellite_id);
    }
    const auto report = nv::build_association_report(obs, cands);
    ASSERT_EQ(pairs(report), expected) << "trial " << trial;
    // Each observation must land on exactly one side, accepted or orphan, so the two counts add up
    // to the number supplied.
    EXPECT_EQ(report.associations.size() + report.orphan_observations.size(), n_obs);
  }
}
