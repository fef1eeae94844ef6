// Candidate scoring: the requirement set and its labels, the effect completion epoch, the four
// verdict checks at their boundaries, the burns that disperse the plan, and the assembled plan.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "core/constants.hpp"
#include "rpo/candidate_scoring.hpp"

namespace {

using nv::CartesianVector;
using nv::ModifiedJulianDate;
using nv::RPOConstraints;
using nv::RPOWindow;
using nv::TimeSpan;
using nv::TimeSystem;

// Scores hand-built candidates on a fixed relative trajectory and checks the requirements, success
// model and verdict that come out. Case holds the profile, gates, trajectory and context; its
// candidate method wires windows and visits to them, and its score method runs the scorer. Tests
// adjust the Case first and then score, so the same geometry can be judged under different
// deadlines, floors and durations. The candidate points into the Case, which therefore has to
// outlive it.
const ModifiedJulianDate T0(60000, 0, TimeSystem::UTC);
// Mean motion of a circular orbit of radius 6878.137 km, sqrt(mu / a^3), about 1.107e-3 rad/s.
const double N = std::sqrt(398600.4418 / std::pow(6378.137 + 500.0, 3));

ModifiedJulianDate at(double seconds) { return T0.add_span(TimeSpan::from_seconds(seconds)); }

// A chaser held 2 km behind the target on the v-bar: at rest in the rotating frame.
nv::ClosedFormTrajectory held(double span = 6000.0) {
  nv::CartesianState start;
  start.epoch = T0;
  start.reference_frame = nv::ReferenceFrame::RIC;
  start.position = CartesianVector{0.0, -2.0, 0.0};
  // With ω along the third axis, ω × ρ is (-N·y, N·x, 0); y = -2 gives 2N. A zero velocity here
  // would not be rest in the rotating frame, and the chaser would drift off its 2 km hold.
  start.velocity = CartesianVector{2.0 * N, 0.0, 0.0};  // ω × ρ of the static convention
  return *nv::ClosedFormTrajectory::build(start, {}, at(span), N);
}

// The visit's epochs are independent of the waypoint's 120 s dwell, so a test can tell the time
// spent from the time required.
nv::WaypointVisit visit(double start, double end) {
  auto waypoint = *nv::InspectionWaypoint::create(CartesianVector{0.0, -2.0, 0.0});
  return nv::WaypointVisit{waypoint.with_dwell(TimeSpan::from_seconds(120.0)), at(start), at(end)};
}

struct Case {
  nv::RPOProfile profile = *nv::RPOProfile::create(5.0, at(86400.0));
  RPOConstraints governing;
  nv::ClosedFormTrajectory flown = held();
  // The verdict's deadline is read from this context, so a test can move it without rebuilding the
  // profile, which carries a deadline of its own.
  nv::ScoringContext context{nv::SharedEphemeris{}, N, T0, at(86400.0), {}};

  nv::ScoredCandidate candidate(std::vector<RPOWindow> windows, std::vector<nv::WaypointVisit> visits = {}) const {
    nv::ScoredCandidate c;
    c.family = nv::RelativeOrbitFamily::PERCH;
    c.is_proximity_operations = true;
    // Stored as a pointer: a gate changed on the Case after this call also changes for a candidate
    // already built.
    c.governing = &governing;
    c.insertion_state = *flown.segment_state(0);
    c.flown = &flown;
    c.windows = std::move(windows);
    c.visits = std::move(visits);
    // Visits are taken in list order, whatever their epochs.
    for (std::uint64_t i = 0; i < c.visits.size(); ++i) c.visit_order.push_back(i);
    return c;
  }
  // Takes the candidate by value, so a caller can pass a named one and keep it. The profile and
  // context are read at call time, and 60.0 is the step in seconds that the success model reports
  // back.
  nv::RPOPlan score(nv::ScoredCandidate c) const {
    auto plan = nv::score_candidate_plan(profile, 60.0, context, std::move(c));
    EXPECT_TRUE(plan.has_value()) << plan.error().to_string();
    return std::move(*plan);
  }
};

TEST(CandidateScoring, AWindowAloneCompletesAtItsStartPlusTheMinimumDuration) {
  Case c;
  c.governing.minimum_duration = TimeSpan::from_seconds(600.0);
  c.governing.minimum_range = 1.0;
  // The first window is too short; the second qualifies and is the requirement.
  const std::vector<RPOWindow> windows{{at(0.0), at(300.0)}, {at(1000.0), at(4000.0)}, {at(4500.0), at(5000.0)}};
  const auto requirements = nv::candidate_requirements(c.governing, windows, {});
  ASSERT_TRUE(requirements.has_value());
  ASSERT_EQ(requirements->size(), 1u);
  EXPECT_EQ((*requirements)[0].label, "condition window");
  // The windows last 300 s, 3000 s and 500 s, so only the second reaches the 600 s minimum, and
  // the requirement starts where that window opens.
  EXPECT_EQ((*requirements)[0].start_epoch, at(1000.0));
  EXPECT_EQ((*requirements)[0].required_duration, TimeSpan::from_seconds(600.0));

  const nv::RPOPlan plan = c.score(c.candidate(windows));
  ASSERT_TRUE(plan.report.effect_completion.has_value());
  // 1000 s + 600 s = 1600 s: the effect completes once the minimum has been served, not when the
  // window closes at 4000 s.
  EXPECT_EQ(*plan.report.effect_completion, at(1600.0));
  // No sigmas: the 1 km keep-out holds with certainty 2 km away.
  EXPECT_EQ(plan.report.success_probability, 1.0);
  EXPECT_EQ(plan.report.verdict.to_string(), "effect achieved");
  EXPECT_EQ(plan.report.gate_margins.size(), 1u);
  EXPECT_EQ(plan.report.gate_margins[0].requirement, "condition window");
  EXPECT_EQ(plan.family, nv::RelativeOrbitFamily::PERCH);
  EXPECT_TRUE(plan.report.is_proximity_operations);
  EXPECT_EQ(plan.report.windows, windows);
  EXPECT_FALSE(plan.report.correction.has_value() || plan.report.truth_agreement.has_value());
  EXPECT_EQ(plan.total_delta_v(), 0.0);
}

TEST(CandidateScoring, VisitsFollowTheWindowAndTheLatestVisitEndCompletes) {
  Case c;
  // The profile needs as many waypoints as there are visits below, or the verdict would report a
  // waypoint as unvisited. The zero epochs are placeholders, since only the waypoint is taken.
  c.profile = c.profile.with_waypoints({visit(0, 0).waypoint, visit(0, 0).waypoint});
  const std::vector<RPOWindow> windows{{at(0.0), at(6000.0)}};
  // Listed against time order on purpose: labels follow list position, so "visit 2" is the one
  // that starts earlier, at 500 s.
  const std::vector<nv::WaypointVisit> visits{visit(2000.0, 2400.0), visit(500.0, 900.0)};
  const auto requirements = nv::candidate_requirements(c.governing, windows, visits);
  ASSERT_EQ(requirements->size(), 3u);
  EXPECT_EQ((*requirements)[1].label, "visit 1");
  EXPECT_EQ((*requirements)[2].label, "visit 2");
  EXPECT_EQ((*requirements)[2].start_epoch, at(500.0));
  // The required duration is the waypoint's dwell of 120 s, not the 400 s the visit lasts.
  EXPECT_EQ((*requirements)[2].required_duration, TimeSpan::from_seconds(120.0));

  const nv::RPOPlan both = c.score(c.candidate(windows, visits));
  // The latest end wins wherever it stands in the list: 2400 s from the first visit, not 900 s
  // from the last.
  EXPECT_EQ(*both.report.effect_completion, at(2400.0));
  EXPECT_TRUE(both.report.verdict.is_satisfied());

  // Two waypoints, one visit: no completion, so the deadline check fails as well.
  const nv::RPOPlan one = c.score(c.candidate(windows, {visits[0]}));
  EXPECT_FALSE(one.report.effect_completion.has_value());
  EXPECT_EQ(one.report.verdict.to_string(),
            "effect not achieved: not every waypoint was visited; completion falls after the deadline");
}

TEST(CandidateScoring, TheDeadlineAndTheFloorAreInclusive) {
  Case c;
  c.governing.minimum_duration = TimeSpan::from_seconds(600.0);
  // Exactly the completion epoch, 1000 s + 600 s, so this tests equality; the next deadline sits
  // just before it and fails.
  c.context.deadline = at(1600.0);
  const std::vector<RPOWindow> windows{{at(1000.0), at(4000.0)}};
  EXPECT_TRUE(c.score(c.candidate(windows)).report.verdict.deadline_satisfied);
  c.context.deadline = at(1600.0) - TimeSpan{0, 1};
  EXPECT_FALSE(c.score(c.candidate(windows)).report.verdict.deadline_satisfied);

  // A keep-out the chaser violates scores 0: the default floor of 0 still holds, a floor above
  // it does not.
  c.context.deadline = at(86400.0);
  // The chaser stays 2 km away, inside a 3 km keep-out, and with no sigmas the outcome is certain,
  // so the probability is exactly 0 rather than merely small.
  c.governing.minimum_range = 3.0;
  const nv::RPOPlan failing = c.score(c.candidate(windows));
  EXPECT_EQ(failing.report.success_probability, 0.0);
  EXPECT_TRUE(failing.report.verdict.success_floor_satisfied);
  c.profile = c.profile.with_minimum_success_probability(0.5);
  EXPECT_EQ(c.score(c.candidate(windows)).report.verdict.to_string(),
            "effect not achieved: success probability below the floor");
}

TEST(CandidateScoring, NoQualifyingWindowMeansNoRequirementForItAndNoCompletion) {
  Case c;
  // Longer than the 3600 s window, so no window qualifies. The missing completion epoch then fails
  // the deadline check too, which is why the verdict gives two reasons.
  c.governing.minimum_duration = TimeSpan::from_seconds(7200.0);
  const nv::RPOPlan plan = c.score(c.candidate({{at(0.0), at(3600.0)}}));
  EXPECT_FALSE(plan.report.effect_completion.has_value());
  EXPECT_EQ(plan.report.success_probability, 1.0);  // nothing was asked of the geometry
  EXPECT_EQ(plan.report.verdict.to_string(),
            "effect not achieved: no condition window of the required length; completion falls after the deadline");
  // A zero minimum duration takes the first window, however short.
  c.governing.minimum_duration = TimeSpan{};
  // The window opens and closes at 5 s; its zero length still meets a zero minimum.
  const auto requirements = nv::candidate_requirements(c.governing, std::vector<RPOWindow>{{at(5.0), at(5.0)}}, {});
  ASSERT_EQ(requirements->size(), 1u);
}

TEST(CandidateScoring, OnlyPairedTransferBurnsThenFamilyThenHopBurnsDisperse) {
  Case c;
  c.profile = c.profile.with_execution_error_fraction(0.1);
  nv::ScoredCandidate candidate = c.candidate({{at(0.0), at(6000.0)}});
  nv::ManeuverPlan transfer;
  // Three epochs against two delta-vs: the epoch at 300 s has no partner, so it is left out of the
  // dispersion model.
  transfer.burn_epochs = {at(100.0), at(200.0), at(300.0)};
  transfer.delta_vs = {CartesianVector{1e-3, 0, 0}, CartesianVector{0, 2e-3, 0}};
  candidate.transfer = transfer;
  candidate.family_burns = {{at(400.0), CartesianVector{0, 0, 3e-3}}};
  // Earlier than the other burns, which shows that the model lists burns by source and does not
  // sort them by epoch.
  candidate.hop_burns = {{at(50.0), CartesianVector{4e-3, 0, 0}}};
  const auto model = nv::candidate_success_model(c.profile, 60.0, c.context, candidate);
  ASSERT_TRUE(model.has_value());
  // Two paired transfer burns, one family burn and one hop burn.
  ASSERT_EQ(model->burns.size(), 4u);
  EXPECT_EQ(model->burns[0].epoch, at(100.0));
  EXPECT_EQ(model->burns[1].epoch, at(200.0));
  EXPECT_EQ(model->burns[2].epoch, at(400.0));
  EXPECT_EQ(model->burns[3].epoch, at(50.0));
  EXPECT_EQ(model->dispersion.execution_fraction, 0.1);
  EXPECT_EQ(model->reference_epoch, T0);
  EXPECT_EQ(model->step, TimeSpan::from_seconds(60.0));
  const nv::RPOPlan plan = c.score(candidate);
  // The plan's count differs from the model's: it includes the unpaired transfer epoch, 3 + 1 + 1
  // = 5, while the total delta-v sums just the four vectors that exist.
  EXPECT_EQ(plan.burn_count(), 5u);
  EXPECT_DOUBLE_EQ(plan.total_delta_v(), 1e-3 + 2e-3 + 3e-3 + 4e-3);
}

}  // namespace
