// The family stage's last two ranks on a full candidate: a transfer that cannot be steered from the
// plan's own start (rank 6) and a scored plan whose verdict misses only the success floor (rank 7,
// the verdict's text); a candidate that meets every check comes back as the plan.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>
#include <vector>

#include "core/constants.hpp"
#include "rpo/planner.hpp"

namespace {

using nv::CartesianState;
using nv::CartesianVector;
using nv::ModifiedJulianDate;
using nv::TimeSpan;

const ModifiedJulianDate T0(60000, 0, nv::TimeSystem::UTC);
const double RADIUS = 6878.137;
const double N = std::sqrt(398600.4418 / (RADIUS * RADIUS * RADIUS));
const double PERIOD = 2.0 * nv::constants::PI / N;
ModifiedJulianDate at(double seconds) { return T0 + TimeSpan::from_seconds(seconds); }

nv::Ephemeris circular_arc(double seconds) {
  std::vector<CartesianState> states;
  for (int k = 0; 60.0 * k <= seconds; ++k) {
    const double u = N * 60.0 * k;
    states.push_back(CartesianState{at(60.0 * k),
                                    {RADIUS * std::cos(u), RADIUS * std::sin(u), 0.0},
                                    CartesianVector{-RADIUS * N * std::sin(u), RADIUS * N * std::cos(u), 0.0},
                                    std::nullopt,
                                    nv::ReferenceFrame::TEME});
  }
  return *nv::Ephemeris::from_states_placeholder_norad("target", std::move(states));
}

struct Scenario {
  nv::RPOProfile profile;
  nv::PlanningContext context;

  explicit Scenario(nv::RPOProfile p) : profile(std::move(p)) {
    context.profile = &profile;
    context.target_arc = nv::SharedEphemeris(circular_arc(86400.0));
    context.mean_motion = N;
    context.near_field_start = T0;
    context.deadline = profile.deadline;
    // 2 km behind on the v-bar, at rest in the rotating frame.
    context.relative_state =
        CartesianState{T0, {0.0, -2.0, 0.0}, CartesianVector{2.0 * N, 0.0, 0.0}, std::nullopt, nv::ReferenceFrame::RIC};
    context.scan_step = TimeSpan::from_seconds(60.0);
    context.arc_step = TimeSpan::from_seconds(600.0);
    context.scoring = nv::ScoringContext{context.target_arc, N, T0, profile.deadline, {}};
  }

  nv::FamilyStageOutcome gate(const nv::FamilyParameters& row, const ModifiedJulianDate& epoch) const {
    auto outcome = nv::gate_family_geometry(profile, context.scan_step, row, epoch, context);
    EXPECT_TRUE(outcome.has_value()) << outcome.error().to_string();
    return std::move(*outcome);
  }
};

const nv::PerchParameters PERCH{TimeSpan::from_seconds(PERIOD), -1.0};

TEST(FamilyCandidates, AnInsertionAtThePlansOwnStartCannotBeSteered) {
  const Scenario s(*nv::RPOProfile::create(5.0, at(86400.0)));
  const auto outcome = s.gate(PERCH, T0);
  const auto* rejection = std::get_if<nv::StageRejection>(&outcome);
  ASSERT_NE(rejection, nullptr);
  EXPECT_EQ(*rejection,
            (nv::StageRejection{6, "the transfer into the geometry cannot be steered from the plan's own start"}));
}

TEST(FamilyCandidates, AMissedSuccessFloorIsTheLastRankWithTheVerdictText) {
  // A 0.5 km navigation sigma against a 1.1 km boundary gate cannot reach certainty.
  nv::RPOConstraints gates;
  gates.maximum_range = 1.1;
  const auto profile = nv::RPOProfile::create(5.0, at(86400.0))
                           ->with_proximity_operations_constraints(gates)
                           .with_rendezvous_constraints(gates)
                           .with_navigation_sigmas(*nv::RPONavigationSigmas::isotropic(0.5))
                           .with_minimum_success_probability(1.0);
  const Scenario s(profile);
  const auto outcome = s.gate(PERCH, at(0.25 * PERIOD));
  const auto* rejection = std::get_if<nv::StageRejection>(&outcome);
  ASSERT_NE(rejection, nullptr);
  nv::RPOEffectVerdict floor_only{true, true, true, false};
  EXPECT_EQ(*rejection, (nv::StageRejection{7, floor_only.to_string()}));

  // Without the floor the same candidate is the plan, with its transfer reaching the perch.
  const Scenario relaxed(profile.with_minimum_success_probability(0.0));
  const auto accepted = relaxed.gate(PERCH, at(0.25 * PERIOD));
  const auto* plan = std::get_if<nv::RPOPlan>(&accepted);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->family, nv::RelativeOrbitFamily::PERCH);
  ASSERT_TRUE(plan->transfer.has_value());
  EXPECT_EQ(plan->transfer->burn_epochs.size(), 2u);
  EXPECT_LT(plan->success_probability(), 1.0);
  EXPECT_TRUE(plan->report.is_satisfied());
  EXPECT_FALSE(plan->handoff.has_value());
}

}  // namespace
