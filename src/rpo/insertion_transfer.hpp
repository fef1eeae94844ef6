// A candidate geometry of the planner turned into its solved insertion, and the two-burn
// closed-form transfer that carries the chaser from the near-field start into it. The family
// stage rejects a candidate whose transfer fails; truth verification corrects the very same
// transfer problem against the numerical propagator.
#pragma once

#include <expected>
#include <optional>
#include <variant>

#include "elements/cartesian_state.hpp"
#include "propagation/rpo/families.hpp"
#include "propagation/targeting/maneuver_plan.hpp"
#include "propagation/targeting/plan_assembler.hpp"
#include "propagation/targeting/targeting_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// One row of a family's search grid; its kind decides the family.
using FamilyParameters = std::variant<NMCParameters, FMCParameters, PerchParameters, DriftParameters>;

// Acceptance of the insertion transfer's arrival: per axis, km and km/s.
inline constexpr double INSERTION_POSITION_TOLERANCE = 0.05;
inline constexpr double INSERTION_VELOCITY_TOLERANCE = 5e-5;

// Where the near field begins: its epoch, the chaser's state relative to the target there (RIC,
// static convention) and the target's mean motion [rad/s].
struct NearFieldStart {
  ModifiedJulianDate epoch;
  CartesianState chaser_relative_state;
  double mean_motion;
};

// The geometry of one grid row entered at `epoch`; the builder's error passes through.
std::expected<FamilyInsertion, TargetingError> build_family_insertion(const FamilyParameters& parameters,
                                                                      const ModifiedJulianDate& epoch, double n);

// The transfer problem into a geometry whose first segment starts at `start_state`: burns at the
// near-field start and halfway to the insertion epoch, position and velocity targeted. Nothing
// when the state has no velocity, the insertion is not after the near-field start, or the mean
// motion makes no model.
std::optional<ManeuverPlanAssembler> transfer_assembler_input(const CartesianState& start_state,
                                                              const NearFieldStart& start);

// The solved transfer, or nothing when the problem cannot be built or the assembler refuses it.
std::optional<ManeuverPlan> family_insertion_transfer(const CartesianState& start_state, const NearFieldStart& start);

}  // namespace nv
