// The planner's search grid, dwell target, crossing roster and objective order: the pieces of the
// solve that are pure functions of the profile and the candidates.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>
#include <vector>

#include "rpo/planner.hpp"

namespace {

using nv::FamilyParameters;
using nv::ModifiedJulianDate;
using nv::RelativeOrbitFamily;
using nv::TimeSpan;

// Pins pure planner functions to hand-computed results, so a change of row order, clamping, roster
// or tie-breaking shows at once. The grid tests first reduce variant rows to one number each and
// compare the whole list, then open chosen rows for the remaining fields. The other tests pass
// small literal inputs straight to the dwell, roster and ranking functions. No state is shared
// between tests, and the comparisons are exact, so the planner's arithmetic must round to the very
// literals given.
std::vector<double> offsets(const std::vector<FamilyParameters>& grid) {
  std::vector<double> out;
  // A variant holds one alternative at a time, so a row adds at most one number. A row of a type
  // not tested here would add none, and the shorter list would fail the comparison.
  for (const auto& row : grid) {
    if (const auto* p = std::get_if<nv::PerchParameters>(&row)) out.push_back(p->in_track_offset);
    if (const auto* d = std::get_if<nv::DriftParameters>(&row)) out.push_back(d->radial_offset);
    if (const auto* f = std::get_if<nv::FMCParameters>(&row)) out.push_back(f->range);
    if (const auto* n = std::get_if<nv::NMCParameters>(&row)) out.push_back(n->in_track_semi_major_axis);
  }
  return out;
}

TEST(PlannerSearch, GridRowsComeInTheirFixedOrder) {
  const double period = 5000.0;
  const double dwell = 2500.0;
  const auto perch = nv::family_search_grid(RelativeOrbitFamily::PERCH, 5.0, period, dwell);
  // Each magnitude appears with its negative first, and magnitudes grow: with 5.0 passed in, 1.0,
  // 2.0 and 3.5 are 0.2, 0.4 and 0.7 of it.
  EXPECT_EQ(offsets(perch), (std::vector<double>{-1.0, 1.0, -2.0, 2.0, -3.5, 3.5}));
  EXPECT_EQ(std::get<nv::PerchParameters>(perch[0]).hold_duration, TimeSpan::from_seconds(2500.0));
  const auto drift = nv::family_search_grid(RelativeOrbitFamily::DRIFT, 5.0, period, dwell);
  EXPECT_EQ(offsets(drift), (std::vector<double>{-0.75, 0.75, -1.5, 1.5, -2.5, 2.5}));
  EXPECT_EQ(std::get<nv::DriftParameters>(drift[0]).insertion_lead, 7.5);
  const auto fmc = nv::family_search_grid(RelativeOrbitFamily::FMC, 5.0, period, dwell);
  EXPECT_EQ(offsets(fmc), (std::vector<double>{1.5, 3.0}));
  EXPECT_EQ(std::get<nv::FMCParameters>(fmc[1]).duration, TimeSpan::from_seconds(2500.0));
  EXPECT_EQ(std::get<nv::FMCParameters>(fmc[1]).leg_count, 8u);
  const auto nmc = nv::family_search_grid(RelativeOrbitFamily::NMC, 5.0, period, dwell);
  // Stops the test before rows 3 and 11 are indexed if the grid is shorter.
  ASSERT_EQ(nmc.size(), 12u);
  const auto& fourth = std::get<nv::NMCParameters>(nmc[3]);
  EXPECT_EQ(fourth.in_track_semi_major_axis, 1.5);
  EXPECT_EQ(fourth.cross_track_amplitude, 0.75);
  EXPECT_EQ(fourth.in_track_center_offset, 2.25);
  // Half a revolution is the dwell over the period, 2500 / 5000.
  EXPECT_EQ(fourth.revolutions, 0.5);
  EXPECT_EQ(std::get<nv::NMCParameters>(nmc[11]).in_track_semi_major_axis, 4.0);
}

TEST(PlannerSearch, UnusableScalesDropRowsOrWholeFamilies) {
  // No dwell: no perch, an FMC without a duration, NMCs of one revolution.
  EXPECT_TRUE(nv::family_search_grid(RelativeOrbitFamily::PERCH, 5.0, 5000.0, NAN).empty());
  EXPECT_FALSE(std::get<nv::FMCParameters>(nv::family_search_grid(RelativeOrbitFamily::FMC, 5.0, 5000.0, NAN)[0])
                   .duration.has_value());
  EXPECT_EQ(
      std::get<nv::NMCParameters>(nv::family_search_grid(RelativeOrbitFamily::NMC, 5.0, 5000.0, NAN)[0]).revolutions,
      1.0);
  // A boundary with no finite scale leaves no row at all.
  for (const auto family :
       {RelativeOrbitFamily::NMC, RelativeOrbitFamily::FMC, RelativeOrbitFamily::PERCH, RelativeOrbitFamily::DRIFT})
    EXPECT_TRUE(nv::family_search_grid(family, INFINITY, 5000.0, 2500.0).empty());
}

// The period of 100 s is kept when it fits, and a second argument of 300 s wins over it. A horizon
// of 50 s caps the result at 45, nine tenths of it; a horizon of 5 s would give 4.5, so the floor
// of 10 takes over. NaN in the first and last arguments leaves the period standing.
TEST(PlannerSearch, DwellTargetIsAPeriodClampedIntoTheHorizon) {
  EXPECT_EQ(nv::search_dwell_target(0.0, 0.0, 100.0, 1000.0), 100.0);
  EXPECT_EQ(nv::search_dwell_target(0.0, 300.0, 100.0, 1000.0), 300.0);
  EXPECT_EQ(nv::search_dwell_target(0.0, 0.0, 100.0, 50.0), 45.0);
  EXPECT_EQ(nv::search_dwell_target(0.0, 0.0, 100.0, 5.0), 10.0);
  EXPECT_EQ(nv::search_dwell_target(NAN, 0.0, 100.0, NAN), 100.0);
}

TEST(PlannerSearch, CrossingRosterIsTheUnionInRosterOrder) {
  const auto gates = [](bool v, bool r) {
    nv::RPOConstraints c;
    c.allow_v_bar_crossing = v;
    c.allow_r_bar_crossing = r;
    return c;
  };
  using F = RelativeOrbitFamily;
  EXPECT_EQ(nv::crossing_roster(gates(true, false), gates(true, false)), (std::vector<F>{F::NMC, F::PERCH}));
  // Both gates are open, but in different constraint sets, and FMC is absent. It joins only in the
  // last case, where one set opens both, so the union is of two rosters and not of the gates.
  EXPECT_EQ(nv::crossing_roster(gates(false, true), gates(true, false)), (std::vector<F>{F::NMC, F::PERCH, F::DRIFT}));
  EXPECT_EQ(nv::crossing_roster(gates(false, false), gates(false, true)), (std::vector<F>{F::DRIFT}));
  EXPECT_TRUE(nv::crossing_roster(gates(false, false), gates(false, false)).empty());
  EXPECT_EQ(nv::crossing_roster(gates(true, true), gates(false, false)).size(), 4u);
}

TEST(PlannerSearch, ObjectiveOrderBreaksTiesOnTheSecondKey) {
  const ModifiedJulianDate t0(60000, 0, nv::TimeSystem::UTC);
  const auto plan = [&](double dv, int burns, std::optional<double> done, double p) {
    nv::RPOPlan out;
    // The total is split evenly over the burns, so burn count and delta-v can be varied
    // independently. With zero burns the loop never divides.
    for (int k = 0; k < burns; ++k) out.family_burns.push_back({t0, nv::CartesianVector{dv / burns, 0.0, 0.0}});
    if (done) out.report.effect_completion = t0 + TimeSpan::from_seconds(*done);
    out.report.success_probability = p;
    return out;
  };
  using O = nv::ManeuverObjective;
  const auto cheap_many = plan(1.0, 4, 100.0, 0.5);
  const auto dear_few = plan(2.0, 2, 50.0, 0.9);
  // Only delta-v favours the first plan (1.0 against 2.0); burns, completion and probability all
  // favour the second.
  EXPECT_TRUE(nv::plan_is_better(cheap_many, dear_few, O::MINIMUM_DELTA_V));
  EXPECT_TRUE(nv::plan_is_better(dear_few, cheap_many, O::MINIMUM_BURN_COUNT));
  EXPECT_TRUE(nv::plan_is_better(dear_few, cheap_many, O::MINIMUM_TIME));
  EXPECT_TRUE(nv::plan_is_better(dear_few, cheap_many, O::MAXIMUM_SUCCESS));
  // Equal first keys fall to the second; a plan without a completion comes after every plan with one.
  EXPECT_TRUE(nv::plan_is_better(plan(1.0, 2, 50.0, 0.5), plan(1.0, 4, 50.0, 0.5), O::MINIMUM_DELTA_V));
  EXPECT_TRUE(nv::plan_is_better(plan(1.0, 2, 50.0, 0.5), plan(2.0, 2, 50.0, 0.5), O::MINIMUM_BURN_COUNT));
  // Having a completion outranks everything else here: 9.0 of delta-v and a million seconds still
  // beat a plan with none.
  EXPECT_TRUE(nv::plan_is_better(plan(9.0, 2, 1e6, 0.5), plan(1.0, 2, std::nullopt, 0.5), O::MINIMUM_TIME));
  EXPECT_TRUE(nv::plan_is_better(plan(1.0, 2, std::nullopt, 0.5), plan(2.0, 2, std::nullopt, 0.5), O::MINIMUM_TIME));
  EXPECT_TRUE(nv::plan_is_better(plan(1.0, 2, 50.0, 0.9), plan(2.0, 2, 50.0, 0.9), O::MAXIMUM_SUCCESS));
  // A plan is not better than itself, as a strict ordering requires.
  EXPECT_FALSE(nv::plan_is_better(cheap_many, cheap_many, O::MINIMUM_DELTA_V));
}

}  // namespace
