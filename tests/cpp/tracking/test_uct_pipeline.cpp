// The candidate pipeline's records and its pure rules: the candidate's text, the refinement
// settings' refusals, the partition of a span's ids, the test for reusing the grouping clouds,
// the recovered id of a validity verdict, the pre-filter's noise gate, the driver's internal
// invariant, a pipeline over a grouping stage that fails and the rows screened before a run.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "eop_fixtures.hpp"
#include "tracking/uct/catalogue_checks.hpp"
#include "tracking/uct/pipeline.hpp"
#include "tracking/uct/refinement.hpp"
#include "tracking/uct/row_screening.hpp"

namespace {

using nv::UCTCandidate;
using nv::UCTGeneratorProfile;

TEST(UCTCandidateText, FixedThreeDecimalsAndDebugQuotedId) {
  UCTCandidate c;
  // At three decimals 1.23456 must round up to 1.235; cutting the digits off would give 1.234.
  c.post_fit_chi_squared = 1.23456;
  // The ids in each list repeat, so the 12 and 2 in the text count entries, not distinct ids.
  c.associated_observation_ids.assign(12, "x");
  c.excluded_observation_ids.assign(2, "y");
  EXPECT_EQ(c.repr(), "UCTCandidate(chi2=1.235, n_obs=12, n_excluded=2, recovered_satellite_id=None)");
  c.post_fit_chi_squared = 0.0;
  c.associated_observation_ids.clear();
  // The id holds a quote, a backslash and a tab, and the expected text shows each as a
  // two-character escape. The excluded list is left as it was, so n_excluded stays 2 while n_obs
  // drops to 0.
  c.recovered_satellite_id = "a\"b\\c\td";
  EXPECT_EQ(c.repr(),
            "UCTCandidate(chi2=0.000, n_obs=0, n_excluded=2, recovered_satellite_id=Some(\"a\\\"b\\\\c\\td\"))");
  const UCTCandidate copy = c.clone();
  EXPECT_EQ(copy.repr(), c.repr());
}

TEST(UCTRefinementConfig, RefusalsInOrder) {
  // Both arguments are bad here, zero iterations and a negative gate, so the message shows that
  // the iteration count is checked first.
  auto both = nv::UCTRefinementConfig::create(false, 0, -1.0, std::nullopt, false, false);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().to_string(), "max_iterations must be at least 1");
  // One iteration is the smallest count accepted, which leaves only the gate to refuse. NaN
  // compares false with everything, so a bare test for a gate at or below zero would let it
  // through.
  auto nan = nv::UCTRefinementConfig::create(false, 1, std::nan(""), std::nullopt, false, false);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().to_string(), "innovation_gate_chi_squared must be finite and positive; got NaN");
  // 5e-324 gives the smallest positive double: the gate's lower bound is zero itself, with no
  // margin above it.
  EXPECT_TRUE(nv::UCTRefinementConfig::create(false, 1, 5e-324, std::nullopt, false, false));
}

TEST(UCTRefinement, PartitionKeepsOrder) {
  // The ids are unsorted, so a result that sorted them would show, and "a2" starts with the
  // excluded "a", so a prefix match would wrongly take it.
  const std::vector<std::string> ids{"c", "a", "b", "a2"};
  // "z" is not among the ids; it is ignored and does not turn up in the excluded half.
  auto [kept, excluded] = nv::partition_observation_ids(ids, std::vector<std::string>{"a", "z"});
  EXPECT_EQ(kept, (std::vector<std::string>{"c", "b", "a2"}));
  EXPECT_EQ(excluded, (std::vector<std::string>{"a"}));
  auto [all, none] = nv::partition_observation_ids(ids, {});
  EXPECT_EQ(all, ids);
  EXPECT_TRUE(none.empty());
}

TEST(UCTGeneratorProfile, DefaultsAreTheCascadeWithThreeObservationsOverFiveMinutes) {
  const UCTGeneratorProfile profile = UCTGeneratorProfile::defaults();
  EXPECT_EQ(profile.tracklet_formation.strategy().name(), "RegimeCascade");
  EXPECT_EQ(profile.tracklet_formation.min_obs_in_track(), 3u);
  // 300'000'000'000 nanoseconds are 300 seconds, the five minutes of the test's name.
  EXPECT_EQ(profile.tracklet_formation.max_track_duration(), (nv::TimeSpan{0, 300'000'000'000}));
  EXPECT_EQ(profile.max_expansion_iterations, 5u);
  EXPECT_FALSE(profile.a_priori_satellites.has_value());
}

TEST(UCTHypothesisReuse, BoundsAndSamplingMustAgree) {
  UCTGeneratorProfile profile = UCTGeneratorProfile::defaults();
  // The untouched profile has to pass first. Each copy below starts from it, so a refusal there
  // comes from the one setting that copy changes.
  EXPECT_TRUE(nv::grouping_clouds_reusable(profile));
  UCTGeneratorProfile curvature = profile;
  // Only the profile's own bounds lose the value while the grouping's bounds keep theirs, so a set
  // and an unset optional count as different.
  curvature.ar_bounds.curvature_k_sigma.reset();
  EXPECT_FALSE(nv::grouping_clouds_reusable(curvature));
  UCTGeneratorProfile nan = profile;
  // NaN goes into both sets of bounds. It never equals itself, so even matching settings refuse
  // reuse.
  nan.ar_bounds.eccentricity_max = std::nan("");
  nan.candidate_grouping.ar_bounds.eccentricity_max = std::nan("");
  EXPECT_FALSE(nv::grouping_clouds_reusable(nan));
  UCTGeneratorProfile sampling = profile;
  // The bounds still agree here; a difference in sampling alone is enough to refuse.
  sampling.ar_sampling = nv::AdmissibleRegionSampling::quasi_monte_carlo(255);
  EXPECT_FALSE(nv::grouping_clouds_reusable(sampling));
  UCTGeneratorProfile bounds = profile;
  bounds.ar_bounds = nv::ARBounds{-1.0, 10.0, 2.0, 5.0};
  EXPECT_FALSE(nv::grouping_clouds_reusable(bounds));
}

TEST(UCTPostCheck, RecoveredIdByVerdict) {
  nv::Constellation catalogue = nv::Constellation::create();
  catalogue.add_satellite("known", nv::Satellite{});
  nv::UCTValidityReport report;
  nv::ObservationAssociation low, high, high_later;
  low.satellite_id = "known";
  high.satellite_id = "uct-self";
  high.confidence = nv::AssociationConfidence::High;
  high_later.satellite_id = "known";
  high_later.confidence = nv::AssociationConfidence::High;
  // The first entry names a catalogue member but was never raised to High, so it does not decide.
  // The first High entry does, and the later High entry for "known" is not used as a fallback when
  // that one is no member.
  report.associations = {low, high, high_later};
  report.validity = nv::UCTValidity::LikelyReal;
  // The best association names the candidate itself, no catalogue member.
  EXPECT_EQ(nv::recovered_satellite_id(report, catalogue), std::nullopt);
  // Swapping the two High entries changes the answer, so list order settles equal confidence.
  report.associations = {low, high_later, high};
  EXPECT_EQ(nv::recovered_satellite_id(report, catalogue), "known");
  // The associations still put "known" first among the High ones; the verdict alone withholds the
  // id.
  report.validity = nv::UCTValidity::Inconclusive;
  EXPECT_EQ(nv::recovered_satellite_id(report, catalogue), std::nullopt);
  // With no proximity event listed, a cross-tag verdict gives no id and does not fall back to the
  // associations.
  report.validity = nv::UCTValidity::PossibleCrossTag;
  EXPECT_EQ(nv::recovered_satellite_id(report, catalogue), std::nullopt);
  nv::ProximityEvent event;
  // "neighbour" was never added to the catalogue, so the cross-tag path returns the event's
  // secondary id without the membership test that associations face.
  event.secondary_id = "neighbour";
  report.possible_cross_tags = {event};
  EXPECT_EQ(nv::recovered_satellite_id(report, catalogue), "neighbour");
}

// The pre-filter's gate: the channels with a declared noise, the angle at the one-arcsecond floor
// where the sensor declares no angular noise, nothing when no channel is graded.
TEST(UCTPreFilter, ChiSquaredOverDeclaredNoisesWithTheAngularFloor) {
  constexpr double ARCSECOND = 4.84813681109536e-6;
  struct Case {
    std::optional<double> angular_noise, range_noise;
    std::optional<double> angle, range;
    std::optional<double> expected;
  };
  // Each graded channel adds (residual / noise) squared: 10 over 2 arcseconds gives 25, and a
  // range of 0.04 over 0.02 adds 4 to the angle's 16. In the fourth case the zero angular noise
  // does no harm because there is no angle to divide. The last has a range but no range noise, so
  // the result is absent, not zero.
  const std::vector<Case> cases = {
      {2 * ARCSECOND, std::nullopt, 10 * ARCSECOND, std::nullopt, 25.0},
      {std::nullopt, std::nullopt, 3 * ARCSECOND, std::nullopt, 9.0},
      // A radar declaring only its range noise still has its angle judged at the floor.
      {std::nullopt, 0.02, 4 * ARCSECOND, 0.04, 16.0 + 4.0},
      {0.0, 0.02, std::nullopt, 0.06, 9.0},
      {std::nullopt, std::nullopt, std::nullopt, 0.06, std::nullopt},
  };
  for (const Case& c : cases) {
    const nv::ModifiedJulianDate epoch(60000, 0, nv::TimeSystem::UTC);
    const nv::CartesianState site{epoch, nv::CartesianVector{6378.0, 0.0, 0.0}, std::nullopt, std::nullopt,
                                  nv::ReferenceFrame::TEME};
    nv::TopocentricElements elements;
    elements.right_ascension = 0.5;
    elements.declination = 0.1;
    nv::Observation observation =
        nv::Observation::create(nv::Sensor{}, nv::TopocentricState(elements, site, epoch, nv::ReferenceFrame::TEME));
    observation.sensor.angular_noise = c.angular_noise;
    observation.sensor.range_noise = c.range_noise;
    nv::ObservationResidual residual;
    residual.angle = c.angle;
    residual.range = c.range;
    const std::optional<double> chi = nv::prefilter_chi_squared(observation, residual);
    // Stopping on a mismatch here keeps the dereference of the expected value below valid.
    ASSERT_EQ(chi.has_value(), c.expected.has_value());
    if (chi) EXPECT_NEAR(*chi, *c.expected, 1e-9 * *c.expected);
  }
  // The gate equals the first case's value, a single channel off by five times its noise.
  EXPECT_EQ(nv::PREFILTER_GATE_CHI_SQUARED, 25.0);
}

TEST(UCTPipeline, AGroupingFailureReachesTheCallerAsItsError) {
  // A report with every tracklet ungrouped would read as a sky in which nothing goes together.
  const UCTGeneratorProfile profile = UCTGeneratorProfile::defaults();
  // The count shows that the stage runs even when the pipeline is handed an empty list, and that
  // its failure is not retried.
  std::size_t calls = 0;
  auto report = nv::run_uct_pipeline_with(
      profile, {},
      [&](const std::vector<nv::Tracklet>&, const nv::UCTCandidateGroupingConfig&,
          const std::vector<std::optional<nv::TrackletFit>>&) -> std::expected<nv::SpanGrouping, nv::Error> {
        ++calls;
        return std::unexpected(nv::Error::invalid_argument("grouping broke"));
      });
  EXPECT_EQ(calls, 1u);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "grouping broke");
  // The kind is compared as well as the message, so an error rewrapped under another kind would
  // fail.
  EXPECT_EQ(report.error().kind(), nv::Error::invalid_argument("").kind());
}

TEST(UCTRefinement, NoSpansNoCandidates) {
  // Having nothing to refine is an ordinary empty result, not a failure entry.
  const nv::RefinedSpans none =
      nv::refine_seeded_spans({}, {}, {}, nv::UCTRefinementMethod::BLS, nv::UCTRefinementConfig{});
  EXPECT_TRUE(none.candidates.empty() && none.failures.empty());
}

// A row of angles from a ground site at `day` + `seconds`, weighed by `noise`.
nv::Observation angles_row(std::string id, std::int64_t day, double seconds, std::optional<double> noise) {
  const nv::ModifiedJulianDate epoch =
      nv::ModifiedJulianDate(day, 0, nv::TimeSystem::UTC) + nv::TimeSpan::from_seconds(seconds);
  // The site moves at 0.46 km/s, close to what Earth's rotation gives a point on the equator: 6378
  // km times 7.29e-5 rad/s is about 0.465.
  const nv::CartesianState site{epoch, nv::CartesianVector{6378.0, 0.0, 0.0}, nv::CartesianVector{0.0, 0.46, 0.0},
                                std::nullopt, nv::ReferenceFrame::TEME};
  nv::TopocentricElements elements;
  // The right ascension drifts with time, so rows of one series differ in direction: 30 seconds on
  // it is 0.503.
  elements.right_ascension = 0.5 + 1e-4 * seconds;
  elements.declination = 0.1;
  nv::Observation o =
      nv::Observation::create(nv::Sensor{}, nv::TopocentricState(elements, site, epoch, nv::ReferenceFrame::TEME));
  o.sensor.angular_noise = noise;
  o.id = std::move(id);
  return o;
}

// Rows no candidate can hold are named with why, each on its own account; the others pass. The
// fixture tables reach from MJD 57690 to 57810; the run's tracklets form near MJD 57700.
TEST(UCTRowScreening, NoiseTablesAndSpanEachCostOnlyTheirRow) {
  // The tables must be in place before any row is screened, since epochs are judged against them.
  use_test_eop_tables();
  constexpr double ARCSECOND = 4.84813681109536e-6;
  const auto formation = UCTGeneratorProfile::defaults().tracklet_formation;
  std::vector<nv::Observation> rows;
  // Four rows over 30 seconds satisfy the default three observations within five minutes, so they
  // form the tracklet that gives each run its span.
  for (int k = 0; k < 4; ++k) rows.push_back(angles_row(fmt::format("good{}", k), 57700, 10.0 * k, ARCSECOND));
  struct Case {
    nv::Observation row;
    std::optional<std::string> reason;
  };
  nv::Observation ranged = angles_row("range 0", 57700, 35.0, ARCSECOND);
  nv::TopocentricElements with_range = ranged.topocentric_state.elements();
  with_range.range = 36000.0;
  // The observation is rebuilt around a state that includes a range. The id is not among the
  // arguments, so it is set again afterwards.
  ranged =
      nv::Observation::create(ranged.sensor, nv::TopocentricState(with_range, ranged.topocentric_state.origin_state(),
                                                                  ranged.epoch(), nv::ReferenceFrame::TEME));
  ranged.id = "range 0";
  // The angular noise stays valid, so only the range noise can cost this row.
  ranged.sensor.range_noise = 0.0;
  // The epoch cases part two limits. MJD 57900 is past the tables' end at 57810, while 57780 is
  // inside them but 80 days from the tracklets. MJD 57720, 20 days away, passes, so the span's
  // margin lies between 20 and 80 days.
  const std::vector<Case> cases = {
      {angles_row("zero", 57700, 5.0, 0.0), "its sensor's angular_noise is 0, not a positive finite noise"},
      {angles_row("negative", 57700, 5.0, -1.0), "its sensor's angular_noise is -1, not a positive finite noise"},
      {angles_row("nan", 57700, 5.0, std::nan("")), "its sensor's angular_noise is NaN, not a positive finite noise"},
      {angles_row("inf", 57700, 5.0, INFINITY), "its sensor's angular_noise is inf, not a positive finite noise"},
      {angles_row("unset", 57700, 5.0, std::nullopt), "its sensor declares no angular_noise for its angles"},
      {ranged, "its sensor's range_noise is 0, not a positive finite noise"},
      // An epoch read from NaN is MJD 0, before the leap-second table begins.
      {angles_row("mjd 0", 0, 0.0, ARCSECOND), "its epoch MJD 0.000 lies outside the reference tables"},
      {angles_row("after the tables", 57900, 0.0, ARCSECOND),
       "its epoch MJD 57900.000 lies outside the reference tables"},
      {angles_row("80 days on", 57780, 0.0, ARCSECOND),
       "its epoch MJD 57780.000 lies 80 days outside the span of the run's tracklets (MJD 57700.000 to MJD 57700.000)"},
      {angles_row("20 days on", 57720, 0.0, ARCSECOND), std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<nv::Observation> run = rows;
    // The odd row goes between good ones, so reasons must line up with rows by position and a bad
    // row must not spoil its neighbours.
    run.insert(run.begin() + 2, c.row);
    const auto reasons = nv::unusable_row_reasons(run, formation);
    ASSERT_EQ(reasons.size(), run.size()) << c.row.id;
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (i != 2) {
        // The message is built only if the check fails, which is when the optional holds a value
        // to dereference.
        EXPECT_FALSE(reasons[i].has_value()) << c.row.id << ": " << *reasons[i];
        continue;
      }
      // Whole optionals are compared, so a case without a reason demands that the row pass.
      EXPECT_EQ(reasons[i], c.reason) << c.row.id;
    }
  }
  // Tables that reach none of the run's rows are the tables' failure, not the rows'; rows that
  // can form no tracklet give the run no span to judge epochs by.
  std::vector<nv::Observation> late;
  // MJD 58200 is past the tables' end for all four rows, and none is named.
  for (int k = 0; k < 4; ++k) late.push_back(angles_row(fmt::format("late{}", k), 58200, 10.0 * k, ARCSECOND));
  std::vector<nv::Observation> apart;
  // These rows fall on MJD 57700, 57725, 57750 and 57775, all inside the tables, but 25-day gaps
  // far exceed the five minutes a track may last.
  for (int k = 0; k < 4; ++k) apart.push_back(angles_row(fmt::format("apart{}", k), 57700 + 25 * k, 0.0, ARCSECOND));
  for (const auto& run : {late, apart})
    for (const auto& reason : nv::unusable_row_reasons(run, formation)) EXPECT_FALSE(reason.has_value()) << *reason;
}

}  // namespace
