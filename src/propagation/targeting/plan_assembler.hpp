// The closed-form plan assembler: the linear system that maps a schedule's RIC impulses to the
// arrival miss under the Clohessy-Wiltshire model, solved exactly (square) or for the
// minimum-norm impulses (underdetermined). It is also the corrector's Jacobian, fed a measured
// truth miss instead of the model's drift. Its particular duty is refusing silently wrong
// answers: a schedule that cannot steer some constrained direction gives a nearly singular
// system, reported with the directions it cannot reach.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "elements/cartesian_state.hpp"
#include "frames/cartesian_vector.hpp"
#include "propagation/targeting/clohessy_wiltshire.hpp"
#include "propagation/targeting/maneuver_plan.hpp"
#include "propagation/targeting/relative_waypoint_target.hpp"
#include "propagation/targeting/targeting_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct ManeuverPlanAssembler {
  // Above this estimate of the Gram matrix's condition number the answer is not trusted.
  static constexpr double CONDITIONING_LIMIT = 1e8;
  // A direction whose sensitivity is this far below the strongest one counts as unreachable.
  static constexpr double DIAGNOSIS_RATIO = 1e-8;

  ClohessyWiltshireModel model;
  // The chaser relative to the chief at the start of the transfer: RIC, static convention, with
  // a velocity (both checked when solving).
  CartesianState initial_state;
  RelativeWaypointTarget target;
  std::vector<ModifiedJulianDate> burn_epochs;  // supplied order
  ModifiedJulianDate arrival_epoch;

  static ManeuverPlanAssembler create(const ClohessyWiltshireModel& model, const CartesianState& initial_state,
                                      std::vector<ModifiedJulianDate> burn_epochs, const RelativeWaypointTarget& target,
                                      const ModifiedJulianDate& arrival_epoch);
  static ManeuverPlanAssembler from_schedule(const ClohessyWiltshireModel& model, const CartesianState& initial_state,
                                             const BurnSchedule& schedule, const RelativeWaypointTarget& target);

  // The impulses that cancel the model's own drift onto the target, as a plan stamped
  // "Clohessy-Wiltshire".
  std::expected<ManeuverPlan, TargetingError> solve() const;
  // The impulses that remove a given arrival miss: position [km] and, when the target constrains
  // velocity, velocity [km/s, Hill convention]; with whether the system was square.
  std::expected<std::pair<std::vector<CartesianVector>, bool>, TargetingError> solve_for_miss(
      const CartesianVector& position_miss, const CartesianVector& velocity_miss) const;

  // "ManeuverPlanAssembler(burn_count=2, constraint_count=6)"
  std::string repr() const;
};

}  // namespace nv
