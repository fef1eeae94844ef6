// The RPO planner: one solve plans a chaser's approach to a target under a profile. It flies the
// target once, composes a far field when the chaser starts outside the linear neighbourhood,
// prunes the family roster by the crossing permissions, searches each family's closed-form grid
// at a few insertion epochs through the family stage, keeps the best candidate per family under
// the objective, ranks the family bests and verifies them against truth.
//
// The search propagates nothing per candidate; only the family bests are flown. A family that
// yields nothing is a rejection carried in the result, and only a solve in which every family
// yields nothing fails.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "enums/planning_options.hpp"
#include "rpo/family_stage.hpp"
#include "rpo/insertion_transfer.hpp"
#include "rpo/planning_context.hpp"
#include "rpo/rpo_plan.hpp"
#include "rpo/rpo_planner_error.hpp"
#include "rpo/rpo_profile.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

inline constexpr double DEFAULT_SCAN_STEP_SECONDS = 60.0;
inline constexpr double DEFAULT_ARC_STEP_SECONDS = 600.0;
inline constexpr std::uint32_t DEFAULT_TIME_BISECTION_STEPS = 20;
// The most scan samples a solve accepts over its horizon: a finer scan step is refused before
// anything is propagated (every window, visit and crossing search walks the horizon at it).
inline constexpr double MAXIMUM_PLAN_SCAN_SAMPLES = 1e7;
// The longest horizon a solve accepts [s], 180 days: the target, the chaser and every truth arc
// are flown across it in one integration, and one integration of the default force model walks
// at most 4194304 of its smallest steps (some 182 days). A longer horizon is refused before
// anything flies, naming the deadline, instead of failing inside the integrator.
inline constexpr double MAXIMUM_PLAN_HORIZON_SECONDS = 180.0 * 86400.0;

struct RPOPlanner {
  Satellite chaser;
  Satellite target;
  RPOProfile profile;
  ManeuverObjective objective = ManeuverObjective::MINIMUM_BURN_COUNT;
  TimeSpan scan_step = TimeSpan::from_seconds(DEFAULT_SCAN_STEP_SECONDS);
  TimeSpan arc_step = TimeSpan::from_seconds(DEFAULT_ARC_STEP_SECONDS);
  bool verify_with_truth = true;

  RPOPlanner(const Satellite& chaser, const Satellite& target, RPOProfile profile, ManeuverObjective objective);
  RPOPlanner(const RPOPlanner& other);
  RPOPlanner& operator=(const RPOPlanner&) = delete;

  RPOPlanner with_scan_step(const TimeSpan& step) const;
  RPOPlanner with_arc_step(const TimeSpan& step) const;
  RPOPlanner with_truth_verification(bool verify) const;
  // "RPOPlanner(objective={}, range_boundary={})"
  std::string repr() const;
};

struct RPOPlanSet {
  RPOPlan best;
  std::vector<RPOPlan> alternatives;  // objective order
  std::vector<RPOFamilyRejection> rejections;

  // "RPOPlanSet(plans={}, rejections={})"
  std::string repr() const;
};

// Runs the whole pipeline on copies of the planner's satellites.
std::expected<RPOPlanSet, RPOPlannerError> solve_rpo_plan(const RPOPlanner& planner);

// The family stage in full: the gates, the insertion transfer, the scoring and the verdict.
using FamilyStageOutcome = std::variant<RPOPlan, StageRejection>;
std::expected<FamilyStageOutcome, Error> gate_family_geometry(const RPOProfile& profile, const TimeSpan& scan_step,
                                                              const FamilyParameters& parameters,
                                                              const ModifiedJulianDate& insertion_epoch,
                                                              const PlanningContext& context);

// One family's search grid, in grid order, from the range boundary R, the target period T [s] and
// the dwell target m [s].
std::vector<FamilyParameters> family_search_grid(RelativeOrbitFamily family, double range_boundary, double period,
                                                 double dwell);
// The dwell target m from the two minimum durations, the target period and the near-field horizon
// (all in seconds; NaN operands ignored).
double search_dwell_target(double rendezvous_minimum, double proximity_minimum, double period, double horizon);
// The families reachable under the two gate sets' crossing permissions (the union, roster order).
std::vector<RelativeOrbitFamily> crossing_roster(const RPOConstraints& rendezvous,
                                                 const RPOConstraints& proximity_operations);
// Whether `a` is strictly better than `b` under the objective.
bool plan_is_better(const RPOPlan& a, const RPOPlan& b, ManeuverObjective objective);

}  // namespace nv
