// What an operator wants from a rendezvous or proximity-operations plan and the gates it must
// hold under. It carries no geometry: the family, the insertion and the burns are the planner's
// to invent, and the profile is what tells the planner whether it succeeded.
//
// The deadline is the one bound every objective shares, so it is a constructor argument; the
// rest has defaults changed through with_* copies, which ignore values they cannot use rather
// than fail (a profile is assembled from operator settings where a stray NaN must not stop it).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "propagation/rpo/phase_classifier.hpp"
#include "propagation/rpo/rpo_constraints.hpp"
#include "propagation/rpo/waypoint_visits.hpp"
#include "rpo/navigation_sigmas.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

inline constexpr double DEFAULT_PROFILE_EXECUTION_ERROR_FRACTION = 0.01;
inline constexpr double DEFAULT_MINIMUM_SUCCESS_PROBABILITY = 0.0;

struct RPOProfile {
  double range_boundary = 0.0;  // km: inside it a stay is rendezvous or proximity operations
  ModifiedJulianDate deadline;
  std::optional<ModifiedJulianDate> declared_earliest_start;  // as stated; resolved by get_earliest_start
  double dwell_ratio = DEFAULT_DWELL_RATIO;                   // target periods
  std::vector<InspectionWaypoint> waypoints;                  // a set, not a route
  RPOConstraints phasing_constraints;
  RPOConstraints rendezvous_constraints;
  RPOConstraints proximity_operations_constraints;
  std::optional<RPONavigationSigmas> navigation_sigmas;
  double execution_error_fraction = DEFAULT_PROFILE_EXECUTION_ERROR_FRACTION;
  double minimum_success_probability = DEFAULT_MINIMUM_SUCCESS_PROBABILITY;

  // Refuses a boundary that is not finite and strictly positive.
  static std::expected<RPOProfile, Error> create(double range_boundary, const ModifiedJulianDate& deadline);

  RPOProfile with_earliest_start(const ModifiedJulianDate& earliest_start) const;
  // A finite value not below zero (either zero) replaces the ratio; anything else is ignored.
  RPOProfile with_dwell_ratio(double dwell_ratio) const;
  RPOProfile with_waypoints(std::vector<InspectionWaypoint> waypoints) const;
  RPOProfile with_phasing_constraints(const RPOConstraints& phasing) const;
  RPOProfile with_rendezvous_constraints(const RPOConstraints& rendezvous) const;
  RPOProfile with_proximity_operations_constraints(const RPOConstraints& proximity_operations) const;
  RPOProfile with_navigation_sigmas(const RPONavigationSigmas& navigation_sigmas) const;
  // The same rule as with_dwell_ratio.
  RPOProfile with_execution_error_fraction(double execution_error_fraction) const;
  // A non-finite value is ignored; a finite one is clamped into [0, 1].
  RPOProfile with_minimum_success_probability(double minimum_success_probability) const;

  // The declared start when it is later (stored order) than the plan epoch, else the plan epoch.
  ModifiedJulianDate get_earliest_start(const ModifiedJulianDate& plan_epoch) const;
  const RPOConstraints& get_governing_constraints(bool proximity_operations) const {
    return proximity_operations ? proximity_operations_constraints : rendezvous_constraints;
  }
  // The period is not checked here: the classifier is only as good as the caller's period.
  RPOPhaseClassifier get_classifier(double target_period) const {
    return RPOPhaseClassifier{range_boundary, target_period, dwell_ratio};
  }
  std::string repr() const;

  friend bool operator==(const RPOProfile&, const RPOProfile&) = default;
};

}  // namespace nv
