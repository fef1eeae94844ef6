/*
 * Turns one search-grid row into a solved insertion geometry, and separately sets up and solves
 * the two-burn Clohessy-Wiltshire transfer that reaches a given start state. The first step passes
 * errors through, while the transfer steps reduce every failure to an empty optional, so the cause
 * is lost. No state is shared between calls.
 */
#include "rpo/insertion_transfer.hpp"

#include <utility>

#include "propagation/targeting/clohessy_wiltshire.hpp"
#include "propagation/targeting/relative_waypoint_target.hpp"

namespace nv {

std::expected<FamilyInsertion, TargetingError> build_family_insertion(const FamilyParameters& parameters,
                                                                      const ModifiedJulianDate& epoch, double n) {
  return std::visit(
      [&](const auto& p) -> std::expected<FamilyInsertion, TargetingError> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, NMCParameters>) {
          return insert_nmc(p, epoch, n);
        } else if constexpr (std::is_same_v<P, FMCParameters>) {
          return insert_fmc(p, epoch, n);
        } else if constexpr (std::is_same_v<P, DriftParameters>) {
          return insert_drift(p, epoch, n);
        } else {
          // Perch is the fallback branch, so a kind added to the variant needs its own branch
          // above.
          return insert_perch(p, epoch, n);
        }
      },
      parameters);
}

std::optional<ManeuverPlanAssembler> transfer_assembler_input(const CartesianState& start_state,
                                                              const NearFieldStart& start) {
  // Guards the dereference of the velocity in the target below.
  if (!start_state.velocity) return std::nullopt;
  // An insertion 6000 s after the start puts burns at 0 s and 3000 s, leaving a 3000 s coast.
  auto schedule = BurnSchedule::evenly_spaced(start.epoch, start_state.epoch, 2);
  if (!schedule) return std::nullopt;
  auto model = ClohessyWiltshireModel::create(start.mean_motion);
  if (!model) return std::nullopt;
  const CartesianVector position_tolerance{INSERTION_POSITION_TOLERANCE, INSERTION_POSITION_TOLERANCE,
                                           INSERTION_POSITION_TOLERANCE};
  const CartesianVector velocity_tolerance{INSERTION_VELOCITY_TOLERANCE, INSERTION_VELOCITY_TOLERANCE,
                                           INSERTION_VELOCITY_TOLERANCE};
  // Three position and three velocity conditions match the six components of two burns.
  const RelativeWaypointTarget target =
      RelativeWaypointTarget::from_center(start_state.position)
          .with_position_tolerance(position_tolerance)
          .with_velocity_constraint(
              RelativeVelocityConstraint::from_center(*start_state.velocity).with_tolerance(velocity_tolerance));
  return ManeuverPlanAssembler::from_schedule(*model, start.chaser_relative_state, *schedule, target);
}

std::optional<ManeuverPlan> family_insertion_transfer(const CartesianState& start_state, const NearFieldStart& start) {
  auto input = transfer_assembler_input(start_state, start);
  // Built by the shared function so that other callers can pose the identical problem.
  if (!input) return std::nullopt;
  auto plan = input->solve();
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

}  // namespace nv
