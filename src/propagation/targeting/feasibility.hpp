// The verdict of a solved plan against a satellite's propulsion limits. Plans are solved exactly
// and never clipped to fit; the verdict names every limit a plan misses, which burn missed it and
// by how much.
#pragma once

#include <expected>

#include "propagation/targeting/maneuver_limits.hpp"
#include "propagation/targeting/maneuver_plan.hpp"
#include "propagation/targeting/propulsion.hpp"
#include "propagation/targeting/targeting_error.hpp"

namespace nv {

// Impulsive without a thruster (all durations zero, `initial_mass` unread). With one, the burns
// are sized by the rocket equation in chronological order, carrying the vehicle's mass from
// `initial_mass` [kg]; once the mass is not positive every later burn is +inf. Violations come
// per-burn Δv first, then durations, then the spacing of chronologically adjacent burns. Fails
// only when two adjacent burns are in time systems the tables cannot convert between.
std::expected<ManeuverPlanFeasibility, TargetingError> evaluate_feasibility(const ManeuverPlan& plan,
                                                                            const ManeuverLimits& limits,
                                                                            const Thruster* thruster,
                                                                            double initial_mass);

}  // namespace nv
