// The burn-schedule search: every candidate is the neutral evenly spaced schedule at some burn
// count and arrival, solved in closed form and judged against the propulsion limits. The search
// enumerates counts or bisects the arrival by its objective and keeps every rejection, because a
// failed search's diagnosis (which budget to widen) is the point of its answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error_variant.hpp"
#include "elements/cartesian_state.hpp"
#include "enums/planning_options.hpp"
#include "propagation/targeting/clohessy_wiltshire.hpp"
#include "propagation/targeting/maneuver_limits.hpp"
#include "propagation/targeting/maneuver_plan.hpp"
#include "propagation/targeting/propulsion.hpp"
#include "propagation/targeting/relative_waypoint_target.hpp"
#include "propagation/targeting/targeting_error.hpp"

namespace nv {

namespace detail {
// Two reasons are equal when of the same kind with equal targeting errors or equal verdicts.
inline bool operator==(const BurnScheduleRejectionReasonCases::Unreachable& a,
                       const BurnScheduleRejectionReasonCases::Unreachable& b) {
  return a.error == b.error;
}
inline bool operator==(const BurnScheduleRejectionReasonCases::Infeasible& a,
                       const BurnScheduleRejectionReasonCases::Infeasible& b) {
  return a.feasibility == b.feasibility;
}
}  // namespace detail

// Reason text hashed as one word: 1 for an infeasible plan, 0 for an unreachable schedule.
std::uint64_t rejection_reason_hash(const BurnScheduleRejectionReason& reason);

struct BurnScheduleRejection {
  std::uint64_t burn_count = 0;
  ModifiedJulianDate arrival_epoch;
  BurnScheduleRejectionReason reason;

  // "2 burns: infeasible: ..."
  std::string to_string() const;
  std::uint64_t hash() const;
  std::string repr() const;
  friend bool operator==(const BurnScheduleRejection&, const BurnScheduleRejection&) = default;
};

struct BurnScheduleSearchResult {
  ManeuverPlan plan;  // carries its feasible verdict
  ModifiedJulianDate arrival_epoch;
  ManeuverObjective objective = ManeuverObjective::MINIMUM_BURN_COUNT;
  std::vector<BurnScheduleRejection> rejections;
  std::optional<ModifiedJulianDate> latest_infeasible_arrival;  // MINIMUM_TIME only

  std::uint64_t hash() const;
  std::string repr() const;
  friend bool operator==(const BurnScheduleSearchResult&, const BurnScheduleSearchResult&) = default;
};

// Nothing accepted: every rejection the objective reports, in the order recorded.
struct BurnScheduleSearchFailure {
  std::vector<BurnScheduleRejection> rejections;
  // "no feasible schedule: ..." (or "no feasible schedule: no candidate was even attempted").
  std::string to_string() const;
};

struct BurnScheduleSearch {
  // The most bisection probes of MINIMUM_TIME.
  static constexpr int MAXIMUM_PROBES = 60;
  static constexpr std::uint64_t DEFAULT_MAXIMUM_BURN_COUNT = 4;
  static constexpr double DEFAULT_ARRIVAL_TOLERANCE = 1.0;  // s

  ClohessyWiltshireModel model;
  CartesianState initial_state;
  RelativeWaypointTarget target;
  ManeuverObjective objective = ManeuverObjective::MINIMUM_BURN_COUNT;
  ModifiedJulianDate latest_arrival;
  ModifiedJulianDate earliest_arrival;
  ManeuverLimits limits;
  std::optional<Thruster> thruster;
  double vehicle_mass = 0.0;
  std::uint64_t minimum_burn_count = 1;
  std::uint64_t maximum_burn_count = DEFAULT_MAXIMUM_BURN_COUNT;
  double arrival_tolerance = DEFAULT_ARRIVAL_TOLERANCE;

  // The defaults: earliest arrival at the initial epoch, unlimited, impulsive, counts 1 to 4.
  static BurnScheduleSearch create(const ClohessyWiltshireModel& model, const CartesianState& initial_state,
                                   const RelativeWaypointTarget& target, ManeuverObjective objective,
                                   const ModifiedJulianDate& latest_arrival);
  BurnScheduleSearch with_limits(const ManeuverLimits& value) const;
  BurnScheduleSearch with_propulsion(const Thruster& engine, double mass) const;
  BurnScheduleSearch with_burn_count_range(std::uint64_t minimum, std::uint64_t maximum) const;
  BurnScheduleSearch with_earliest_arrival(const ModifiedJulianDate& value) const;
  BurnScheduleSearch with_arrival_tolerance(double value) const;

  // Candidate failures become rejections; the request itself is refused (a TargetingError) only
  // for a budget above MAXIMUM_BURN_COUNT or window epochs the tables cannot convert. Stops
  // between candidates when the caller asks to stop (nv::parallel::stop_requested).
  std::expected<BurnScheduleSearchResult, std::variant<BurnScheduleSearchFailure, TargetingError>> solve() const;

  std::string repr() const;
};

}  // namespace nv
