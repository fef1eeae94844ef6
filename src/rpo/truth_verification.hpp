// Truth verification of a seed plan: the far-field leg re-aimed and flown to a truth handoff, the
// insertion transfer corrected against the chaser's own force model from there, and the whole
// near field flown to see how far the condition windows move. It never fails a solve: a step
// that cannot be made leaves the plan, or the part that step would have changed, as seeded. A
// correction that does not reach its tolerance, or that multiplies the seed's cost, clears the
// verdict's truth check: such a seed is not what the vehicle would fly.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "elements/ephemeris.hpp"
#include "propagation/rpo/relative_trajectory.hpp"
#include "propagation/targeting/maneuver.hpp"
#include "rpo/planning_context.hpp"
#include "rpo/rpo_plan.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// Every truth propagation covers at least this many arc steps.
inline constexpr double TRUTH_MINIMUM_ARC_STEPS = 8.0;

// A plan corrected against truth (its far-field leg re-aimed, its transfer corrected) "multiplies"
// its seed's cost when its total Δv is more than this many times the seed's and more than
// TRUTH_COST_ALLOWANCE [km/s] above it: the allowance keeps a seed of a few metres per second,
// which J2 alone may double over a far-field leg, from counting.
inline constexpr double TRUTH_COST_FACTOR = 2.0;
inline constexpr double TRUTH_COST_ALLOWANCE = 0.005;

void verify_plan_against_truth(const PlanningContext& context, RPOPlan& plan);

// The RIC impulses as inertial impulsive burns at their epochs, or nothing when the target arc
// cannot give the RIC axes at one of them.
std::optional<std::vector<TrialBurn>> relative_burns_to_trial_burns(std::span<const RelativeBurn> burns,
                                                                    const Ephemeris& target_arc);

// The later of start + 8 arc steps and the target epoch.
ModifiedJulianDate propagation_window_end(const ModifiedJulianDate& start, const TimeSpan& arc_step,
                                          const ModifiedJulianDate& target);

}  // namespace nv
