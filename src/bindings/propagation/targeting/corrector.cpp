// `norvane.propagation.ChiefArc` and `ManeuverPlanCorrector`: the chief's truth states of a
// targeting session and the correction of a plan against the chaser's full-force propagator.
#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/propagation/classes.hpp"
#include "bindings/propagation/targeting/classes.hpp"
#include "bindings/time/classes.hpp"
#include "targeting/chief_arc.hpp"
#include "targeting/plan_corrector.hpp"

// Binds the chief's stored truth states, and the corrector that flies trial plans against them,
// into the propagation module. A corrector is made from an assembler and two satellites, adjusted
// through its with_ methods, which each hand back a copy, and then asked to correct; its arc can
// be read back from it. Failures in the C++ layer return as error values and are turned into
// Python exceptions at this boundary. Work that propagates a satellite runs under the
// interruptible helpers, so Ctrl-C can end it.
NV_PY_DECLARE_CLASS(nv::ChiefArc)

NV_PY_CLASS(nv::ChiefArc, "ChiefArc", "propagation") {
  // No constructor is registered, so Python gets an arc from build or from a corrector's
  // chief_arc. Epochs given as B, A, B are held as A, B, and both lookups answer None for anything
  // else, so a caller must ask with the epoch exactly as it was given. The chain ends without
  // record_equality or hash, which is what leaves comparison by identity.
  return Class<ChiefArc>(R"(The chief's truth states at the fixed epochs of one targeting session.

The chief is propagated once, forward, through exactly these epochs; every later question is
an exact lookup (no interpolation), so the corrector never re-propagates it. Arcs compare by
identity.

Attributes:
    epochs (list[ModifiedJulianDate]): The held epochs, ascending, without repeats.
    propagation_count (int): Chief propagations spent building the arc.)")
      .staticmethod(
          "build", {"chief", "epochs"},
          [](const Satellite& chief, std::vector<ModifiedJulianDate> epochs) {
            // The vector is taken by value and moved on, so build can sort and trim its own list
            // without a second copy and without touching the caller's. The chief arrives by const
            // reference, in keeping with the promise that it is not changed.
            return ChiefArc::build(chief, std::move(epochs));
          },
          R"(Propagate a copy of the chief through the epochs.

The epochs may come in any order and repeat; one instant written in two time systems is two
epochs. The chief itself is never touched.

Args:
    chief (Satellite): The chief.
    epochs (list[ModifiedJulianDate]): The epochs to hold.

Returns:
    ChiefArc: The arc.

Raises:
    RuntimeError: when the chief cannot be propagated to one of the epochs.
    ValueError: when a state carries no velocity to build the RIC axes from.
    KeyboardInterrupt: on Ctrl-C.)",
          interruptible_call)
      .getter(
          "epochs", [](const ChiefArc& arc) { return arc.epochs(); }, "The held epochs, ascending.")
      .getter<&ChiefArc::propagation_count>("propagation_count", "Chief propagations spent building the arc.")
      .method<&ChiefArc::state_at>("get_state_at_epoch", {"epoch"}, R"(The chief's TEME state at a held epoch.

Args:
    epoch (ModifiedJulianDate): The epoch, matched exactly (days, nanoseconds, time system).

Returns:
    CartesianState | None: The state [km, km/s], or None for an epoch the arc does not hold.)")
      .method<&ChiefArc::to_inertial>("to_inertial", {"epoch", "ric"}, R"(A RIC vector in TEME components.

Uses the chief's radial, in-track and cross-track axes at a held epoch.

Args:
    epoch (ModifiedJulianDate): The epoch, matched exactly.
    ric (CartesianVector): The vector in the chief's RIC axes, any units.

Returns:
    CartesianVector | None: The TEME components, same units, or None for an epoch not held.)")
      .repr<&ChiefArc::repr>();
}

NV_PY_CLASS(nv::ManeuverPlanCorrector, "ManeuverPlanCorrector", "propagation") {
  using C = ManeuverPlanCorrector;
  // Only with_thruster can refuse its argument; the other two adjustments have no documented
  // error. The getters are lambdas with a deduced return type, which drops any reference, so
  // Python receives a value rather than a view into the corrector.
  return Class<C>(R"(Corrects a closed-form plan against the chaser's full-force propagator.

Solves the seed, flies it on a copy of the chaser against the chief's truth states and corrects
the impulses with the assembler's system until the arrival miss is inside the target's
tolerance; with a thruster named, a second stage repeats that with finite burns. Both
satellites are copied; neither is ever modified. Correctors compare by identity.

Attributes:
    assembler (ManeuverPlanAssembler): The seed solver and Jacobian.
    chief_arc (ChiefArc): The chief's truth states over the burns and the arrival.)")
      .init({"assembler", "chaser", "chief"},
            [](const ManeuverPlanAssembler& assembler, const Satellite& chaser,
               const Satellite& chief) -> std::expected<C, PythonError> {
              // The result is nested: the outer layer says whether the call ran to its end, the
              // inner one whether create accepted its inputs. Construction needs the wrapper
              // because building a corrector also yields the chief's arc, which takes a
              // propagation.
              auto made = interruptible([&] { return C::create(assembler, chaser, chief); });
              // The outer layer has to be tested first, since reading *made when it holds an error
              // is undefined behaviour.
              if (!made) return std::unexpected(PythonError(made.error()));
              // Here the call did finish, and the error is create's own, which PythonError::from
              // maps to a Python exception.
              if (!*made) return std::unexpected(PythonError::from(made->error()));
              // Two dereferences pass both layers, and the move hands the corrector over instead
              // of copying it with its contents.
              return std::move(**made);
            })
      .method<&C::with_thruster>("with_thruster", {"thruster"}, R"(Copy correcting finite burns on a thruster.

Args:
    thruster (str): The identifier of one of the chaser's thrusters.

Returns:
    ManeuverPlanCorrector: The copy.

Raises:
    ValueError: when the chaser carries no thruster of that identifier.)")
      .method<&C::with_execution_error_fraction>("with_execution_error_fraction", {"execution_fraction"},
                                                 R"(Copy with another execution-error fraction.

Args:
    execution_fraction (float): Fraction of each impulse assumed delivered wrongly.

Returns:
    ManeuverPlanCorrector: The copy.)")
      .method<&C::with_maximum_iterations>("with_maximum_iterations", {"maximum_iterations"},
                                           R"(Copy with another per-stage budget of truth propagations.

Args:
    maximum_iterations (int): Truth propagations a stage may spend.

Returns:
    ManeuverPlanCorrector: The copy.)")
      .getter(
          "assembler", [](const C& c) { return c.assembler(); }, "The seed solver and Jacobian.")
      .getter(
          "chief_arc", [](const C& c) { return c.chief_arc(); }, "The chief's truth states.")
      .method<&C::correct>("correct", {}, R"(The corrected plan.

Returns:
    ManeuverPlan: The plan with its correction record, and its feasibility verdict when the
    chaser declares maneuver limits.

Raises:
    ValueError: when the seed does not solve.
    RuntimeError: when a trial flight fails, the correction stalls or it is still converging
        at its iteration limit.
    KeyboardInterrupt: on Ctrl-C.)",
                           interruptible_call)
      .repr<&C::repr>();
}
