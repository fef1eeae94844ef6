/*
 * Refines a closed-form burn plan by flying it repeatedly and feeding the arrival miss back into
 * the impulses. create gathers what each flight needs: the chief's states, and a chaser fixed at
 * the first burn. correct solves the seed, runs run_stage with impulsive burns, and, if a thruster
 * was chosen, runs it again with finite burns from the impulses just found. The last stage's
 * result then fills the plan's correction record, and the feasibility verdict is added when limits
 * exist. The with_ methods return changed copies and leave the original corrector as it was.
 */
#include "targeting/plan_corrector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "bodies/satellite/maneuver.hpp"
#include "core/constants.hpp"
#include "parallel/cancel.hpp"
#include "propagation/targeting/feasibility.hpp"

namespace nv {

using constants::TWO_PI;

// Describes a flight that met the tolerances, since run_stage returns it only when the ratio is at
// most 1. Impulses are RIC vectors, one for each burn epoch in the assembler's order, and
// residuals are target minus achieved.
struct ManeuverPlanCorrector::StageResult {
  std::vector<CartesianVector> impulses;
  std::uint64_t iterations = 0;
  CartesianVector position_residual;
  std::optional<CartesianVector> velocity_residual;
  double residual_ratio = 0.0;
  double longest_burn_duration = 0.0;
  double fuel_consumed = 0.0;
};

std::expected<ManeuverPlanCorrector, TargetingError> ManeuverPlanCorrector::create(
    const ManeuverPlanAssembler& assembler, const Satellite& chaser, const Satellite& chief) {
  if (assembler.burn_epochs.empty()) return std::unexpected(TargetingError::EmptySchedule{});
  // The minimum is searched for, so the start state does not depend on the order in which the
  // burns are listed.
  const ModifiedJulianDate earliest = *std::min_element(assembler.burn_epochs.begin(), assembler.burn_epochs.end());
  std::vector<ModifiedJulianDate> epochs = assembler.burn_epochs;
  epochs.push_back(assembler.arrival_epoch);
  auto arc = ChiefArc::build(chief, std::move(epochs));
  if (!arc) return std::unexpected(std::move(arc.error()));
  Satellite truth = chaser.clone();
  auto start = truth.state_at_epoch_mut(earliest, ReferenceFrame::TEME);
  if (!start) return std::unexpected(TargetingError::TrialPropagationFailed{start.error().to_string()});
  // Mass and limits are copied out here because truth is moved from when it is re-based below.
  const double vehicle_mass = truth.wet_mass();
  std::optional<ManeuverLimits> limits = truth.maneuver_limits;
  // Every trial flight starts from this state: the element-set sources, cache and checkpoint go.
  truth = std::move(truth).with_cartesian_state(std::move(*start));
  ManeuverPlanCorrector corrector(assembler, std::move(*arc), std::move(truth));
  corrector.limits_ = std::move(limits);
  corrector.vehicle_mass_ = vehicle_mass;
  return corrector;
}

std::expected<ManeuverPlanCorrector, TargetingError> ManeuverPlanCorrector::with_thruster(
    const std::string& name) const {
  const auto& thrusters = truth_start_.thrusters;
  // The lookup uses the re-based chaser's own thruster list, and an unknown name fails here,
  // before anything is flown.
  const auto found = std::find_if(thrusters.begin(), thrusters.end(), [&](const Thruster& t) { return t.id == name; });
  if (found == thrusters.end()) return std::unexpected(TargetingError::UnknownThruster{name});
  ManeuverPlanCorrector copy = *this;
  copy.thruster_ = *found;
  return copy;
}

ManeuverPlanCorrector ManeuverPlanCorrector::with_execution_error_fraction(double value) const {
  ManeuverPlanCorrector copy = *this;
  copy.execution_fraction_ = value;
  return copy;
}

ManeuverPlanCorrector ManeuverPlanCorrector::with_maximum_iterations(std::uint64_t value) const {
  ManeuverPlanCorrector copy = *this;
  copy.maximum_iterations_ = value;
  return copy;
}

std::string ManeuverPlanCorrector::repr() const {
  return fmt::format("ManeuverPlanCorrector(burn_count={}, chief_propagations={})", assembler_.burn_epochs.size(),
                     chief_arc_.propagation_count());
}

namespace {

// Distance from the center measured in tolerances, axis by axis: 1 is the surface of the ellipsoid
// and less is inside. Offsets 1, 2, 2 with half-widths 2, 4, 4 give 0.5 on each axis and a norm of
// about 0.87. Being within tolerance on each axis is not enough: three ratios of 0.9 give about
// 1.56.
double ellipsoid_norm(const CartesianVector& value, const CartesianVector& center, const CartesianVector& half) {
  const double x = (value.x - center.x) / half.x;
  const double y = (value.y - center.y) / half.y;
  const double z = (value.z - center.z) / half.z;
  return std::sqrt(x * x + y * y + z * z);
}

}  // namespace

std::expected<ManeuverPlanCorrector::StageResult, TargetingError> ManeuverPlanCorrector::run_stage(
    std::vector<CartesianVector> impulses, const std::optional<std::string>& thruster) const {
  const auto& epochs = assembler_.burn_epochs;
  // Captures impulses by reference, so calling it again after a correction builds burns from the
  // new values. Each RIC impulse is turned into TEME with the chief's axes at that burn's own
  // epoch.
  const auto trial_burns = [&]() -> std::expected<std::vector<TrialBurn>, TargetingError> {
    std::vector<TrialBurn> burns;
    burns.reserve(epochs.size());
    for (std::size_t i = 0; i < epochs.size(); ++i) {
      auto inertial = chief_arc_.to_inertial(epochs[i], impulses[i]);
      if (!inertial)
        return std::unexpected(TargetingError::ChiefPropagationFailed{"the chief arc does not cover a burn epoch"});
      burns.push_back(thruster ? TrialBurn::finite(epochs[i], *inertial, *thruster)
                               : TrialBurn::impulsive(epochs[i], *inertial));
    }
    return burns;
  };
  auto burns = trial_burns();
  if (!burns) return std::unexpected(std::move(burns.error()));
  // With a limit of zero nothing is flown, so the error reports no iterations and an infinite
  // ratio.
  if (maximum_iterations_ == 0)
    return std::unexpected(TargetingError::CorrectorStillConverging{0, std::numeric_limits<double>::infinity()});

  const RelativeWaypointTarget& target = assembler_.target;
  const double n = assembler_.model.mean_motion();
  const CartesianVector omega{0.0, 0.0, n};
  double previous = std::numeric_limits<double>::infinity();
  double latest = previous;
  for (std::uint64_t k = 1; k <= maximum_iterations_; ++k) {
    if (parallel::stop_requested())
      return std::unexpected(TargetingError::TrialPropagationFailed{"stopped on request"});
    // Each pass flies a new clone, so the trials all begin from the same stored state and differ
    // only in their burns.
    Satellite flier = truth_start_.clone();
    auto flight = trial_flight(flier, *burns, assembler_.arrival_epoch, ReferenceFrame::TEME, true);
    if (!flight) return std::unexpected(TargetingError::TrialPropagationFailed{flight.error().to_string()});
    auto chief = chief_arc_.state_at(assembler_.arrival_epoch);
    if (!chief)
      return std::unexpected(TargetingError::ChiefPropagationFailed{"the chief arc does not cover the arrival epoch"});
    auto relative = flight->arrival_state.relative_to(*chief, RelativeFrame::Rotating);
    if (!relative) return std::unexpected(TargetingError::TrialPropagationFailed{relative.error().to_string()});

    const CartesianVector& p = relative->position;
    // One number decides convergence: the worse of the position and velocity norms, or position
    // alone when the target sets no velocity.
    double ratio = ellipsoid_norm(p, target.center, target.position_tolerance);
    if (target.velocity) {
      if (relative->velocity) {
        const double v = ellipsoid_norm(*relative->velocity, target.velocity->center, target.velocity->tolerance);
        // std::max(ratio, v) would return ratio when v is NaN and hide the bad velocity; a NaN
        // ratio cannot pass the convergence test below.
        ratio = std::isnan(ratio) || std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : std::max(ratio, v);
      } else {
        // The target asks for a velocity the flight cannot supply, so infinity keeps a good
        // position from counting as success.
        ratio = std::numeric_limits<double>::infinity();
      }
    }
    latest = ratio;
    if (ratio <= 1.0) {
      StageResult result;
      result.impulses = std::move(impulses);
      result.iterations = k;
      result.position_residual = target.center - p;
      if (target.velocity && relative->velocity)
        result.velocity_residual = target.velocity->center - *relative->velocity;
      result.residual_ratio = ratio;
      result.longest_burn_duration = flight->longest_burn_duration();
      result.fuel_consumed = flight->fuel_consumed;
      return result;
    }
    // If the previous ratio was 4.0 the limit is 3.6: 3.5 continues and 3.7 stalls. The first
    // flight has nothing to compare with, and two infinite ratios in a row also stall.
    if (k >= 2 && ratio >= STALL_CONTRACTION * previous)
      return std::unexpected(TargetingError::CorrectorStalled{k, ratio, previous});
    previous = ratio;

    // The miss in the assembler's convention: Hill velocities, position rows in km.
    const CartesianVector position_miss = target.center - p;
    // Stays zero when the target has no velocity. Otherwise omega cross position is taken from
    // both sides, so a position miss also enters here: with n = 0.001 and a miss of 1 in y, the x
    // component gains 0.001.
    CartesianVector velocity_miss{};
    if (target.velocity && relative->velocity)
      velocity_miss = (target.velocity->center - omega.cross(target.center)) - (*relative->velocity - omega.cross(p));
    auto correction = assembler_.solve_for_miss(position_miss, velocity_miss);
    if (!correction) return std::unexpected(std::move(correction.error()));
    // Corrections add up on the current impulses, not on the seed.
    for (std::size_t i = 0; i < impulses.size(); ++i) impulses[i] = impulses[i] + correction->first[i];
    // The burns hold TEME vectors of the old impulses and must be rebuilt before the next flight.
    burns = trial_burns();
    if (!burns) return std::unexpected(std::move(burns.error()));
  }
  // The ratio reported is that of the last flight; the correction made after it was never flown.
  return std::unexpected(TargetingError::CorrectorStillConverging{maximum_iterations_, latest});
}

std::expected<ManeuverPlan, TargetingError> ManeuverPlanCorrector::correct() const {
  auto seed = assembler_.solve();
  if (!seed) return std::unexpected(std::move(seed.error()));
  const double n = assembler_.model.mean_motion();
  auto seed_floor = AchievableErrorFloor::estimate(*seed, n, assembler_.arrival_epoch, execution_fraction_);
  if (!seed_floor) return std::unexpected(std::move(seed_floor.error()));
  // Taken from the seed's error floor and only recorded in the plan; it does not stop the
  // correction.
  const auto unachievable = seed_floor->first_unachievable_direction(assembler_.target);

  auto impulsive = run_stage(seed->delta_vs, std::nullopt);
  if (!impulsive) return std::unexpected(std::move(impulsive.error()));
  std::uint64_t truth_propagations = impulsive->iterations;
  StageResult reporting = std::move(*impulsive);
  bool finite = false;
  if (thruster_) {
    // Starts from the converged impulsive answer, so this stage has only the effect of finite
    // burns left to correct. If it fails, the whole call fails and the impulsive result is not
    // returned.
    auto finite_stage = run_stage(reporting.impulses, thruster_->id);
    if (!finite_stage) return std::unexpected(std::move(finite_stage.error()));
    truth_propagations += finite_stage->iterations;
    reporting = std::move(*finite_stage);
    finite = true;
  }

  ManeuverPlan plan{assembler_.burn_epochs, reporting.impulses, std::string(ClohessyWiltshireModel::NAME),
                    seed->determined,       std::nullopt,       std::nullopt};
  // The floor is estimated again because the impulses have changed since the seed.
  auto floor = AchievableErrorFloor::estimate(plan, n, assembler_.arrival_epoch, execution_fraction_);
  if (!floor) return std::unexpected(std::move(floor.error()));
  ManeuverPlanCorrection record;
  record.stage = finite ? CorrectionStage::FINITE : CorrectionStage::IMPULSIVE;
  record.iterations = reporting.iterations;
  // Counts flights of both stages, while iterations covers the reported stage only: 3 impulsive
  // and 2 finite flights give 5 here and 2 there.
  record.truth_propagations = truth_propagations;
  record.position_residual = reporting.position_residual;
  record.velocity_residual = reporting.velocity_residual;
  record.residual_ratio = reporting.residual_ratio;
  record.achievable_error = *floor;
  record.unachievable_axis = unachievable;
  // The longest burn as a share of one orbit, whose period is TWO_PI / n: with n = 0.001 rad/s the
  // period is about 6283 s, so a 62.8 s burn gives about 0.01.
  record.burn_duration_fraction = finite ? n * reporting.longest_burn_duration / TWO_PI : 0.0;
  record.fuel_consumed = finite ? reporting.fuel_consumed : 0.0;
  plan.correction = record;
  if (limits_) {
    auto verdict = evaluate_feasibility(plan, *limits_, finite ? &*thruster_ : nullptr, vehicle_mass_);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    plan.feasibility = std::move(*verdict);
  }
  return plan;
}

}  // namespace nv
