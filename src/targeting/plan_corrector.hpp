// The plan corrector: turns a closed-form seed into a plan that hits the target under the
// chaser's full-force propagator. It flies the plan on a copy of the chaser against the chief's
// truth states, measures the arrival miss in the chief's RIC axes and corrects the impulses with
// the assembler's own system as the Jacobian; stage 2 repeats that with finite burns on a named
// thruster. A stall rule and an iteration limit stop a correction that cannot succeed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "bodies/satellite/satellite.hpp"
#include "propagation/targeting/maneuver_limits.hpp"
#include "propagation/targeting/maneuver_plan.hpp"
#include "propagation/targeting/plan_assembler.hpp"
#include "propagation/targeting/propulsion.hpp"
#include "propagation/targeting/targeting_error.hpp"
#include "targeting/chief_arc.hpp"

namespace nv {

class ManeuverPlanCorrector {
 public:
  static constexpr std::uint64_t DEFAULT_MAXIMUM_ITERATIONS = 12;
  // A truth propagation must shrink the residual ratio below this factor of the previous one,
  // else the plan is outside the relative model's validity and the correction stalls.
  static constexpr double STALL_CONTRACTION = 0.9;
  static constexpr double DEFAULT_EXECUTION_ERROR_FRACTION = 0.01;

  // Builds the chief arc over the burns and the arrival, and re-bases a copy of the chaser on its
  // own TEME state at the earliest burn; neither satellite is modified.
  static std::expected<ManeuverPlanCorrector, TargetingError> create(const ManeuverPlanAssembler& assembler,
                                                                     const Satellite& chaser, const Satellite& chief);

  // A copy flying stage 2 on the chaser's thruster of that identifier.
  std::expected<ManeuverPlanCorrector, TargetingError> with_thruster(const std::string& name) const;
  ManeuverPlanCorrector with_execution_error_fraction(double value) const;
  ManeuverPlanCorrector with_maximum_iterations(std::uint64_t value) const;

  const ManeuverPlanAssembler& assembler() const { return assembler_; }
  const ChiefArc& chief_arc() const { return chief_arc_; }

  // The corrected plan with its correction record (and its verdict when the chaser declared
  // limits). Never re-propagates the chief. Stops between truth propagations when the caller
  // asks to stop (nv::parallel::stop_requested).
  std::expected<ManeuverPlan, TargetingError> correct() const;

  // "ManeuverPlanCorrector(burn_count=2, chief_propagations=3)"
  std::string repr() const;

 private:
  ManeuverPlanCorrector(ManeuverPlanAssembler assembler, ChiefArc arc, Satellite truth_start)
      : assembler_(std::move(assembler)), chief_arc_(std::move(arc)), truth_start_(std::move(truth_start)) {}

  struct StageResult;
  std::expected<StageResult, TargetingError> run_stage(std::vector<CartesianVector> impulses,
                                                       const std::optional<std::string>& thruster) const;

  ManeuverPlanAssembler assembler_;
  ChiefArc chief_arc_;
  Satellite truth_start_;
  std::optional<ManeuverLimits> limits_;
  double vehicle_mass_ = 0.0;
  std::optional<Thruster> thruster_;
  double execution_fraction_ = DEFAULT_EXECUTION_ERROR_FRACTION;
  std::uint64_t maximum_iterations_ = DEFAULT_MAXIMUM_ITERATIONS;
};

}  // namespace nv
