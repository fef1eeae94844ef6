// `norvane.propagation.BurnSchedule`, the feasibility verdict and its violations, the achievable
// error floor, the correction record and `ManeuverPlan`.
#include <optional>
#include <string>
#include <variant>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/relative_waypoint_target.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/propagation/classes.hpp"
#include "bindings/propagation/targeting/classes.hpp"
#include "bindings/time/classes.hpp"
#include "propagation/targeting/feasibility.hpp"
#include "propagation/targeting/targeting_error.hpp"

// Binds the value records around a maneuver plan: when to burn, what each burn is, which limits
// are missed, how much arrival error execution can cause, and how the plan was corrected.
// Schedules and plans can be constructed from Python, while a verdict comes from evaluating a plan
// and an error floor from estimating one. Violations and correction records have no constructor
// and arrive as parts of other results. A verdict or correction is attached by making a copy of
// the plan, never by changing it. The records expose read-only fields and pair field equality with
// a hash, so they can serve as dictionary keys.
NV_PY_CLASS(nv::BurnSchedule, "BurnSchedule", "propagation") {
  // The init argument is bounded by MAXIMUM_BURN_COUNT, but order and arrival are left to the
  // caller. As an example of even spacing, a span of 6000 s with 3 burns has a step of 2000 s and
  // burns at 0, 2000 and 4000 s, with the arrival at 6000 s. The hash reads only part of what
  // equality compares, so equal schedules share a hash while unequal ones may collide.
  return Class<BurnSchedule>(R"(When to burn, and the arrival the burns are for.

Stored as given: the epochs are meant to be chronological and the arrival at or after the last
burn, but nothing is checked. Schedules compare equal when every epoch is equal as stored, and
hash over the epochs' days and nanoseconds.

Attributes:
    burn_epochs (list[ModifiedJulianDate]): The burn epochs.
    arrival_epoch (ModifiedJulianDate): When the target must be met.
    burn_count (int): The number of burn epochs.)")
      .init({bounded("burn_epochs", MAXIMUM_BURN_COUNT), "arrival_epoch"},
            [](std::vector<ModifiedJulianDate> burn_epochs, ModifiedJulianDate arrival_epoch) {
              // Plain aggregate initialization stores both values as they come, which is why this
              // constructor has no error path. The list is moved because the lambda already owns
              // it.
              return BurnSchedule{std::move(burn_epochs), arrival_epoch};
            })
      .staticmethod<&BurnSchedule::evenly_spaced>("evenly_spaced", {"initial_epoch", "arrival_epoch", "burn_count"},
                                                  R"(Burns evenly spaced from the initial epoch.

Burn i is at initial_epoch + i * span / burn_count, in the initial epoch's time system; the
last burn is one step short of arrival, where a burn would have no position authority.

Args:
    initial_epoch (ModifiedJulianDate): The first burn.
    arrival_epoch (ModifiedJulianDate): The arrival, kept unchanged.
    burn_count (int): Number of burns, 1 to 10000.

Returns:
    BurnSchedule: The schedule.

Raises:
    ValueError: when the arrival is not after the initial epoch, the count is 0 or above
        10000, or the epochs are in time systems the loaded tables cannot convert.)")
      .readonly_field<&BurnSchedule::burn_epochs>("burn_epochs", "The burn epochs.")
      .readonly_field<&BurnSchedule::arrival_epoch>("arrival_epoch", "When the target must be met.")
      .getter<&BurnSchedule::burn_count>("burn_count", "The number of burn epochs.")
      .repr<&BurnSchedule::repr>()
      .record_equality()
      .hash<&BurnSchedule::hash>();
}

namespace nv::py {
namespace {

// Turns one field of one violation kind into a getter that is empty for the other kinds. The field
// is a template argument, so each instance is an ordinary function whose address can be given to
// the class builder. The return type is taken from the field itself with reference and const
// removed, so a double field yields an optional double, seen in Python as a float or None.
template <class Case, auto Field>
auto case_field(const ManeuverLimitViolation& v)
    -> std::optional<std::remove_cvref_t<decltype(std::declval<Case>().*Field)>> {
  // get_if answers a null pointer when the variant holds another kind, where std::get would throw.
  // For a spacing violation the spacing getter therefore returns its value, while the delta_v and
  // duration getters fall through to the empty optional.
  if (const auto* c = std::get_if<Case>(&v.value)) return (*c).*Field;
  return std::nullopt;
}

}  // namespace
}  // namespace nv::py

// A violation is one of three kinds, and the attributes that do not belong to its kind read as
// None. Callers should look at kind first and then at the matching value: delta_v, duration or
// spacing. limit and overage exist for every kind, but their unit follows the kind, km/s for
// delta-v and seconds for the other two.
NV_PY_CLASS(nv::ManeuverLimitViolation, "ManeuverLimitViolation", "propagation") {
  using V = ManeuverLimitViolation;
  // The kind name is copied into a std::string so that the value given to Python owns its
  // characters. The three case_field getters need no code of their own per kind; a new kind with
  // its own field would need another such line here.
  return Class<V>(R"(One propulsion limit a plan misses: which burn, by how much.

Made only by the feasibility evaluation. Violations compare equal when of the same kind with
equal fields, and hash over the kind and its fields.

Attributes:
    kind (str): "DeltaVPerBurn", "BurnDuration" or "BurnSpacing".
    index (int | None): The burn, for the two per-burn kinds.
    earlier_index (int | None): The earlier burn of a spacing violation.
    later_index (int | None): The later burn of a spacing violation.
    delta_v (float | None): The commanded impulse [km/s].
    duration (float | None): The finite-burn duration required [s].
    spacing (float | None): End-to-start gap, negative when the burns overlap [s].
    limit (float): The limit missed [km/s or s].
    overage (float): By how much it is missed; NaN when a value is NaN.)")
      .getter(
          "kind", [](const V& v) { return std::string(v.kind_name()); }, "The kind's name.")
      .getter<&V::index>("index", "The burn, for the two per-burn kinds.")
      .getter<&V::earlier_index>("earlier_index", "The earlier burn of a spacing violation.")
      .getter<&V::later_index>("later_index", "The later burn of a spacing violation.")
      .getter<&case_field<V::DeltaVPerBurn, &V::DeltaVPerBurn::delta_v>>("delta_v", "The commanded impulse [km/s].")
      .getter<&case_field<V::BurnDuration, &V::BurnDuration::duration>>("duration",
                                                                        "The finite-burn duration required [s].")
      .getter<&case_field<V::BurnSpacing, &V::BurnSpacing::spacing>>("spacing", "End-to-start gap [s].")
      .getter<&V::limit>("limit", "The limit missed [km/s or s].")
      .getter<&V::overage>("overage", "By how much the limit is missed.")
      .str<&V::to_string>()
      .repr<&V::repr>()
      .record_equality()
      .hash<&V::hash>();
}

// A verdict is produced by evaluate and is separate from the plan it judges, so evaluating does
// not alter the plan. To keep the two together, pass the verdict to the plan's with_feasibility.
NV_PY_CLASS(nv::ManeuverPlanFeasibility, "ManeuverPlanFeasibility", "propagation") {
  using F = ManeuverPlanFeasibility;
  // Both thruster and initial_mass default to None, which selects the impulsive evaluation. An
  // empty violations list is what makes a plan feasible. delta_v_overage covers per-burn impulse
  // limits only, so a plan that fails on spacing or duration alone is infeasible with an overage
  // of zero.
  return Class<F>(R"(The verdict of a plan against propulsion limits.

Plans are solved exactly and never clipped; the verdict lists every limit missed, per-burn
delta-v first, then durations, then spacing. Verdicts compare equal when their durations and
violations are equal.

Attributes:
    is_feasible (bool): No violation.
    violations (list[ManeuverLimitViolation]): In the order found.
    burn_durations (list[float]): Each burn's finite-burn duration, 0 for an impulsive
        evaluation, inf for burns the vehicle's mass could not size [s].
    delta_v_overage (float): Sum of the per-burn delta-v overages [km/s].)")
      .staticmethod(
          "evaluate", {"plan", "limits", arg("thruster", none), arg("initial_mass", none)},
          [](const ManeuverPlan& plan, const ManeuverLimits& limits, const Thruster* thruster,
             std::optional<double> initial_mass) -> std::expected<F, PythonError> {
            // None for the thruster arrives as a null pointer. The mass is demanded before
            // evaluating, because the fallback of 0.0 below would otherwise enter the rocket
            // equation as the vehicle's mass. The test asks whether a mass was given, not what it
            // is, and a mass given without a thruster passes and is ignored.
            if (thruster != nullptr && !initial_mass)
              return std::unexpected(PythonError{PyExc_ValueError,
                                                 "initial_mass is required when thruster is given: pass the vehicle's "
                                                 "total mass at the first burn [kg]"});
            // The check above means the 0.0 fallback can only stand in when there is no thruster,
            // where the mass has no effect.
            auto verdict = evaluate_feasibility(plan, limits, thruster, initial_mass.value_or(0.0));
            // An error of the evaluation itself is separate from an infeasible plan, which is a
            // normal verdict listing its violations and raises nothing.
            if (!verdict) return std::unexpected(PythonError::from(verdict.error()));
            // The verdict is moved out so that its lists of violations and durations are not
            // copied.
            return std::move(*verdict);
          },
          R"(Judge a plan against propulsion limits.

Without a thruster the evaluation is impulsive (every duration 0). With one, the burns are
sized by the rocket equation in time order, the vehicle getting lighter burn by burn.

Args:
    plan (ManeuverPlan): The plan.
    limits (ManeuverLimits): The limits.
    thruster (Thruster | None): The engine that flies the burns, or None for impulses.
    initial_mass (float | None): Total vehicle mass at the first burn [kg]; required with a
        thruster, ignored without one.

Returns:
    ManeuverPlanFeasibility: The verdict.

Raises:
    ValueError: when a thruster is given without an initial mass.)")
      .getter<&F::is_feasible>("is_feasible", "No violation.")
      .readonly_field<&F::violations>("violations", "The violations, in the order found.")
      .readonly_field<&F::burn_durations>("burn_durations", "Each burn's duration [s].")
      .getter<&F::delta_v_overage>("delta_v_overage", "Sum of the per-burn delta-v overages [km/s].")
      .str<&F::to_string>()
      .repr<&F::repr>()
      .record_equality()
      .hash<&F::hash>();
}

// The floor depends on the plan's impulses, the time left to arrival and the assumed execution
// fraction, so it has to be estimated again whenever the plan changes. It does not stop a
// correction; it tells the caller which tolerances are too tight to expect.
NV_PY_CLASS(nv::AchievableErrorFloor, "AchievableErrorFloor", "propagation") {
  using A = AchievableErrorFloor;
  // The model argument serves only for its mean motion; the lambda reads it so that Python callers
  // can pass the model they already hold. A fraction of -0.01 gives the same floor as 0.01. With a
  // position floor of 0.5 km, a tolerance of 0.5 km clears and one of 0.4 km is reported by
  // find_unachievable_axis.
  return Class<A>(R"(The arrival error a fraction of execution error in every impulse induces.

A flag, not a refusal: it shows which tolerances no amount of correction will meet. Floors
compare equal when the three values are equal, and hash over them.

Attributes:
    position (float): Bound on the arrival position error [km].
    velocity (float): Bound on the arrival relative-velocity error, static convention [km/s].
    execution_fraction (float): The fraction of each impulse assumed delivered wrongly.)")
      .staticmethod(
          "estimate", {"plan", "model", "arrival_epoch", "execution_fraction"},
          [](const ManeuverPlan& plan, const ClohessyWiltshireModel& model, const ModifiedJulianDate& arrival,
             double fraction) { return A::estimate(plan, model.mean_motion(), arrival, fraction); },
          R"(The floor of a plan.

Args:
    plan (ManeuverPlan): The plan; burns beyond the shorter of its two lists are left out.
    model (ClohessyWiltshireModel): The relative model.
    arrival_epoch (ModifiedJulianDate): The arrival.
    execution_fraction (float): Fraction of each impulse delivered wrongly; used by magnitude.

Returns:
    AchievableErrorFloor: The floor.

Raises:
    ValueError: when an epoch is in a time system the loaded tables cannot convert.)")
      .readonly_field<&A::position>("position", "Bound on the arrival position error [km].")
      .readonly_field<&A::velocity>("velocity", "Bound on the arrival velocity error [km/s].")
      .readonly_field<&A::execution_fraction>("execution_fraction", "The execution-error fraction.")
      .method<&A::first_unachievable_direction>("find_unachievable_axis", {"target"},
                                                R"(The first constrained axis whose tolerance is under the floor.

Position axes first; velocity axes only when the target constrains velocity. A tolerance equal
to the floor clears it; a NaN never does.

Args:
    target (RelativeWaypointTarget): The target.

Returns:
    TargetDirection | None: The axis, or None when every constrained axis clears the floor.)")
      .repr<&A::repr>()
      .record_equality()
      .hash<&A::hash>();
}

// The two counts differ when a correction has run both stages: if the first stage spends 3
// propagations and the second 2, a record from the second shows 2 iterations and 5 truth
// propagations. A residual ratio of 0.5 means the miss is half the tolerance, so values above 1
// lie outside it.
NV_PY_CLASS(nv::ManeuverPlanCorrection, "ManeuverPlanCorrection", "propagation") {
  using C = ManeuverPlanCorrection;
  // achievable_error belongs to the corrected plan while unachievable_axis was judged on the
  // seed's floor, so the two need not agree and one should not be derived from the other. The hash
  // leaves out the residual vectors and fuel, so records that differ only there share a hash but
  // still compare unequal.
  return Class<C>(R"(How a plan was corrected against truth propagation.

Made only by the plan corrector. Records compare equal when all ten fields are equal, and hash
over the stage, the two counts and the residual ratio.

Attributes:
    stage (CorrectionStage): The stage that reported.
    iterations (int): Truth propagations of that stage, the confirming one included.
    truth_propagations (int): Truth propagations of the whole correction.
    position_residual (CartesianVector): Arrival position miss, target minus achieved [km].
    velocity_residual (CartesianVector | None): Arrival velocity miss [km/s], None when no
        velocity was constrained.
    residual_ratio (float): The miss in units of the target's tolerance.
    achievable_error (AchievableErrorFloor): The floor of the corrected plan.
    unachievable_axis (TargetDirection | None): The first axis whose tolerance is under the
        seed's floor.
    burn_duration_fraction (float): Longest burn over the relative period.
    fuel_consumed (float): Propellant the corrected plan would consume [kg].)")
      .readonly_field<&C::stage>("stage", "The stage that reported.")
      .readonly_field<&C::iterations>("iterations", "Truth propagations of that stage.")
      .readonly_field<&C::truth_propagations>("truth_propagations", "Truth propagations of the correction.")
      .readonly_field<&C::position_residual>("position_residual", "Arrival position miss [km].")
      .readonly_field<&C::velocity_residual>("velocity_residual", "Arrival velocity miss [km/s], or None.")
      .readonly_field<&C::residual_ratio>("residual_ratio", "The miss in units of the tolerance.")
      .readonly_field<&C::achievable_error>("achievable_error", "The floor of the corrected plan.")
      .readonly_field<&C::unachievable_axis>("unachievable_axis", "The first axis under the floor, or None.")
      .readonly_field<&C::burn_duration_fraction>("burn_duration_fraction", "Longest burn over the relative period.")
      .readonly_field<&C::fuel_consumed>("fuel_consumed", "Propellant consumed [kg].")
      .str<&C::summary>()
      .repr<&C::repr>()
      .record_equality()
      .hash<&C::hash>();
}

// The two lists are read together: impulse i is flown at burn epoch i, in the chief's axes at that
// epoch, so reordering one list without the other changes the plan. Impulses of (0.003, 0.004, 0)
// and (0, 0, 0.002) km/s have magnitudes 0.005 and 0.002, giving a total of 0.007 km/s.
NV_PY_CLASS(nv::ManeuverPlan, "ManeuverPlan", "propagation") {
  using P = ManeuverPlan;
  // Construction goes through create, with both lists bounded by MAXIMUM_BURN_COUNT; a new plan
  // gets its verdict and correction afterwards through the with_ methods. Attaching either one
  // keeps the hash, which does not cover them, but makes the copy unequal to the plan it came
  // from. The constructor argument determined is read back as is_determined.
  return Class<P>(R"(One impulse per burn epoch, and how the plan was judged and corrected.

Impulses are in the chief's RIC axes at each burn's own epoch. Plans compare equal when every
field is equal (feasibility and correction included) and hash over the epochs, impulses, model
name and ``determined``.

Attributes:
    burn_epochs (list[ModifiedJulianDate]): Burn epochs, schedule order.
    delta_vs (list[CartesianVector]): The impulses, index-aligned [km/s, RIC].
    dynamics_model (str): The relative model that produced the plan.
    burn_count (int): The number of burns.
    total_delta_v (float): Sum of the impulse magnitudes [km/s].
    is_determined (bool): The system was square; False for a minimum-norm solution.
    feasibility (ManeuverPlanFeasibility | None): The verdict, if evaluated.
    correction (ManeuverPlanCorrection | None): The correction record, if corrected.)")
      .init<&P::create>({bounded("burn_epochs", MAXIMUM_BURN_COUNT), bounded("delta_vs", MAXIMUM_BURN_COUNT),
                         "dynamics_model", "determined"})
      .method<&P::with_feasibility>("with_feasibility", {"feasibility"}, R"(Copy carrying a verdict.

Args:
    feasibility (ManeuverPlanFeasibility): The verdict; it replaces any previous one.

Returns:
    ManeuverPlan: The copy.)")
      .method<&P::with_correction>("with_correction", {"correction"}, R"(Copy carrying a correction record.

Args:
    correction (ManeuverPlanCorrection): The record; it replaces any previous one.

Returns:
    ManeuverPlan: The copy.)")
      .readonly_field<&P::burn_epochs>("burn_epochs", "Burn epochs, schedule order.")
      .readonly_field<&P::delta_vs>("delta_vs", "The impulses [km/s, RIC].")
      .readonly_field<&P::dynamics_model>("dynamics_model", "The relative model that produced the plan.")
      .getter<&P::burn_count>("burn_count", "The number of burns.")
      .getter<&P::total_delta_v>("total_delta_v", "Sum of the impulse magnitudes [km/s].")
      .readonly_field<&P::determined>("is_determined", "The system was square.")
      .readonly_field<&P::feasibility>("feasibility", "The verdict, or None.")
      .readonly_field<&P::correction>("correction", "The correction record, or None.")
      .repr<&P::repr>()
      .record_equality()
      .hash<&P::hash>();
}
