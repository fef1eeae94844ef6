// The plan's Δv total and burn count, and the report's longest window and one-line text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpo/rpo_plan.hpp"

namespace {

using nv::CartesianVector;
using nv::ModifiedJulianDate;
using nv::TimeSpan;
using nv::TimeSystem;

// Builds reports and plans by hand from epochs counted in seconds after one fixed instant, then
// checks the derived totals, counts and text. Nothing is propagated or solved: each expected value
// follows by arithmetic from the fields just set. The report text is compared in full, so wording
// and rounding are both fixed.
const ModifiedJulianDate T0(60000, 0, TimeSystem::UTC);
ModifiedJulianDate at(double seconds) { return T0.add_span(TimeSpan::from_seconds(seconds)); }

nv::RPOEffectVerdict all_met() { return nv::RPOEffectVerdict{true, true, true, true}; }

TEST(RpoReport, TextOfAReportWithoutWindowsOrVisits) {
  nv::RPOReport report;
  report.family = nv::RelativeOrbitFamily::NMC;
  report.success_probability = 1.0;
  report.verdict = all_met();
  EXPECT_EQ(*report.text(), "NMC under rendezvous: 0.00 h window, 0 visits, P(success) 1.000 \u2014 effect achieved");
  // Two layers are read here: the outer result succeeded, and the optional inside it is empty
  // because there are no windows.
  EXPECT_FALSE(report.longest_window()->has_value());
  EXPECT_FALSE(report.binding_gate().has_value());
}

TEST(RpoReport, LongestWindowGoesToTheLaterOfEqualWindowsAndFillsTheText) {
  nv::RPOReport report;
  report.family = nv::RelativeOrbitFamily::PERCH;
  report.is_proximity_operations = true;
  // The windows last 5400, 600 and 5400 s, so the first and third tie at 1.5 h.
  report.windows = {{T0, at(5400)}, {at(6000), at(6600)}, {at(7000), at(12400)}};
  report.success_probability = 0.98765;
  // One unmet flag is enough to make the report unsatisfied and to replace the closing words with
  // the verdict's own text.
  report.verdict = nv::RPOEffectVerdict{true, true, true, false};
  const auto longest = report.longest_window();
  ASSERT_TRUE(longest.has_value() && longest->has_value());
  EXPECT_EQ((*longest)->start_epoch, at(7000));
  EXPECT_EQ(report.governing_phase(), std::string("proximity operations"));
  EXPECT_FALSE(report.is_satisfied());
  EXPECT_EQ(*report.text(), "Perch under proximity operations: 1.50 h window, 0 visits, P(success) 0.988 \u2014 " +
                                report.verdict.to_string());
}

TEST(RpoPlan, BurnCountCountsTransferEpochsWhileTheTotalSumsPairedImpulses) {
  nv::RPOPlan plan;
  plan.family = nv::RelativeOrbitFamily::FMC;
  EXPECT_EQ(plan.total_delta_v(), 0.0);
  EXPECT_EQ(plan.burn_count(), 0u);
  nv::ManeuverPlan transfer;
  // Three epochs but two impulses: the epoch at 200 s counts as a burn and adds nothing to the
  // total.
  transfer.burn_epochs = {T0, at(100), at(200)};
  transfer.delta_vs = {CartesianVector{3e-3, 4e-3, 0.0}, CartesianVector{0.0, 0.0, 1e-3}};
  plan.transfer = transfer;
  plan.family_burns = {{at(300), CartesianVector{0.0, 2e-3, 0.0}}};
  plan.hop_burns = {{at(400), CartesianVector{1e-3, 0.0, 0.0}}};
  plan.far_field_burns = {nv::TrialBurn::impulsive(at(-100), CartesianVector{0.0, 0.0, 0.5})};
  // Three transfer epochs plus one family, one hop and one far-field burn.
  EXPECT_EQ(plan.burn_count(), 6u);
  // The first impulse is a 3-4-5 triangle, giving 5e-3; with the others the sum is 0.509.
  EXPECT_DOUBLE_EQ(plan.total_delta_v(), 5e-3 + 1e-3 + 2e-3 + 1e-3 + 0.5);
  EXPECT_EQ(plan.repr(), "RPOPlan(family=FMC, total_delta_v=0.509, burns=6)");
}

}  // namespace
