// Burn schedules (when to burn, and the arrival the burns are for), solved maneuver plans (one
// RIC impulse per burn epoch) and the record of correcting a plan against truth propagation,
// with the achievable error floor that record carries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "enums/model_options.hpp"
#include "enums/planning_options.hpp"
#include "frames/cartesian_vector.hpp"
#include "propagation/targeting/maneuver_limits.hpp"
#include "propagation/targeting/relative_waypoint_target.hpp"
#include "propagation/targeting/targeting_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct ManeuverPlan;

struct BurnSchedule {
  std::vector<ModifiedJulianDate> burn_epochs;  // chronological by contract, not validated
  ModifiedJulianDate arrival_epoch;             // at or after the last burn by contract

  // `burn_count` burns a step span/count apart from the initial epoch (in its time system); the
  // last is one step short of arrival, where a burn would have no position authority. Fails for a
  // span that is not positive, then an empty or oversized count.
  static std::expected<BurnSchedule, TargetingError> evenly_spaced(const ModifiedJulianDate& initial_epoch,
                                                                   const ModifiedJulianDate& arrival_epoch,
                                                                   std::uint64_t burn_count);

  std::uint64_t burn_count() const { return burn_epochs.size(); }
  // Epoch count, each epoch's days and nanoseconds, then the arrival's.
  std::uint64_t hash() const;
  // "BurnSchedule(burn_count=2, arrival_epoch='2024-01-01T01:00:00.000000000Z')"
  std::string repr() const;
  friend bool operator==(const BurnSchedule&, const BurnSchedule&) = default;
};

// The bound on the arrival error that a fraction of execution error in every impulse induces.
struct AchievableErrorFloor {
  double position = 0.0;            // km
  double velocity = 0.0;            // km/s, static convention
  double execution_fraction = 0.0;  // stored as a magnitude

  // Sums each burn's Frobenius sensitivity times |f|·|Δv|; the velocity floor gains n·position,
  // the frame-rotation term that carries a rotating-frame bound into the static convention.
  static std::expected<AchievableErrorFloor, TargetingError> estimate(const ManeuverPlan& plan, double mean_motion,
                                                                      const ModifiedJulianDate& arrival_epoch,
                                                                      double execution_fraction);
  // The first constrained axis whose tolerance magnitude is not at least the floor (a NaN never
  // clears), position axes first, velocity axes only when the target constrains velocity.
  std::optional<TargetDirection> first_unachievable_direction(const RelativeWaypointTarget& target) const;

  std::uint64_t hash() const;
  std::string repr() const;
  friend bool operator==(const AchievableErrorFloor&, const AchievableErrorFloor&) = default;
};

struct ManeuverPlanCorrection {
  CorrectionStage stage = CorrectionStage::IMPULSIVE;
  std::uint64_t iterations = 0;          // truth propagations of the reporting stage, confirming one included
  std::uint64_t truth_propagations = 0;  // across both stages
  CartesianVector position_residual;     // km, target minus achieved, RIC static
  std::optional<CartesianVector> velocity_residual;  // km/s; absent when no velocity was constrained
  double residual_ratio = 0.0;                       // the miss in units of the target's tolerance
  AchievableErrorFloor achievable_error;
  std::optional<TargetDirection> unachievable_axis;
  double burn_duration_fraction = 0.0;  // longest burn over the relative period
  double fuel_consumed = 0.0;           // kg

  // Stage, iterations, truth propagations and residual ratio.
  std::uint64_t hash() const;
  std::string repr() const;
  // "impulsive correction converged in 2 iterations to 1.2 m (0.03× tolerance), ..."
  std::string summary() const;
  friend bool operator==(const ManeuverPlanCorrection&, const ManeuverPlanCorrection&) = default;
};

struct ManeuverPlan {
  std::vector<ModifiedJulianDate> burn_epochs;  // schedule order
  std::vector<CartesianVector> delta_vs;        // km/s, RIC at each burn's epoch; index-aligned
  std::string dynamics_model;
  bool determined = false;  // square system; false for the minimum-norm member of a null space
  std::optional<ManeuverPlanFeasibility> feasibility;
  std::optional<ManeuverPlanCorrection> correction;

  // Fails when the two lists differ in length.
  static std::expected<ManeuverPlan, Error> create(std::vector<ModifiedJulianDate> burn_epochs,
                                                   std::vector<CartesianVector> delta_vs, std::string dynamics_model,
                                                   bool determined);
  ManeuverPlan with_feasibility(const ManeuverPlanFeasibility& value) const;
  ManeuverPlan with_correction(const ManeuverPlanCorrection& value) const;

  std::uint64_t burn_count() const { return burn_epochs.size(); }
  // Σ |Δvᵢ| in index order from −0.0, so a plan without burns reports −0.0 [km/s].
  double total_delta_v() const;
  // Epochs (with a count), impulse components (without one), model name and `determined`; the
  // feasibility and correction are left out.
  std::uint64_t hash() const;
  std::string repr() const;
  friend bool operator==(const ManeuverPlan&, const ManeuverPlan&) = default;
};

}  // namespace nv
