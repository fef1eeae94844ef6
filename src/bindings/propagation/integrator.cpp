// The single-satellite numerical integrator as `norvane.propagation.Integrator`.
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/propagation/state_queries.hpp"
#include "bindings/time/classes.hpp"
#include "bindings/core/python.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/propagation/classes.hpp"
#include "bodies/force_model/force_model.hpp"
#include "bodies/satellite/satellite.hpp"
#include "elements/ephemeris.hpp"
#include "propagation/integrator/integrator.hpp"
#include "time/epoch_order.hpp"

namespace nv::py {
namespace {

// The NORAD number an integrated ephemeris is keyed by.
std::uint32_t ephemeris_norad_id(const Satellite& satellite) {
  // A number set on the satellite wins over the one in its element set: with norad_id 40000 and a
  // TLE numbered 123, the result is 40000.
  if (satellite.norad_id) return *satellite.norad_id;
  // Without a norad_id the element set decides, and a satellite with neither gets 99999. Several
  // such satellites therefore share that number, and only their string ids tell their ephemerides
  // apart.
  return satellite.tle ? satellite.tle->satellite_number : 99999;
}

}  // namespace
}  // namespace nv::py

// Both propagation methods end in the same propagate_to_epoch call; the list version repeats it
// for each epoch and wraps the states in an ephemeris. They take the integrator as non-const
// because a run can update the Gauss-Jackson history it keeps, which is also why one integrator
// must not serve two calls at once. Both are registered with interruptible_call, so their bodies
// must not touch Python objects: arguments arrive as C++ values and errors leave as PythonError.
NV_PY_CLASS(nv::Integrator, "Integrator", "propagation") {
  return Class<Integrator>(R"(Single-satellite numerical orbit-propagation integrator.

Propagates a Cartesian state with the method of its settings: Runge-Kutta 4 at a fixed step,
Dormand-Prince 5(4) with step control, or Gauss-Jackson 8 (the presets' choice). The force
model sums the Earth's gravity field (its degree capped by altitude), point-mass third bodies,
solar radiation pressure with the Earth's shadow, solid Earth tides and atmospheric drag, each
switched by the settings' ``force_model``. States go in and come out in any supported frame;
integration runs in TEME.

``get_state_at_epoch`` propagates one state to one epoch, ``get_states_at_epochs`` to a list of
epochs in one native call, and ``invalidate_gj8_cache`` drops the Gauss-Jackson history. That
history is kept between calls, so a later call near an earlier one's start can skip the
start-up: call ``invalidate_gj8_cache`` after a maneuver or any other change the history
cannot see. For whole populations use ``BatchIntegrator``, which shares per-epoch work between
satellites.

Propagation releases the interpreter lock, so different integrators can run on different
threads at once; one integrator serves one call at a time.

Attributes:
    settings (IntegratorSettings): A copy of the settings the integrator was built with.
    corrector_form (CorrectorForm): How the Gauss-Jackson corrector evaluates its forces.)")
      .init({"settings"},
            [](const IntegratorSettings& settings) { return Integrator(settings, force_workspace_factory()); })
      .getter<&Integrator::settings>("settings",
                                     "A copy of the integrator's settings; they cannot be changed after construction.")
      .getter<&Integrator::corrector_form>("corrector_form",
                                           R"(How the Gauss-Jackson corrector feeds its acceleration history.

``Pec`` reuses the acceleration of the predicted state (one force evaluation per step);
``Pece`` evaluates the forces again at the corrected state. A new value applies from the next
Gauss-Jackson step.)")
      .setter<&Integrator::set_corrector_form>("corrector_form")
      .method(
          "get_state_at_epoch", {"target_epoch", "initial_state", "satellite"},
          [](Integrator& self, ModifiedJulianDate target_epoch, CartesianState initial_state,
             const Satellite& satellite) -> std::expected<CartesianState, PythonError> {
            // Only the physical properties are handed on, so a state held by the satellite itself
            // plays no part: the start is initial_state alone, even where the two differ.
            auto state = self.propagate_to_epoch(target_epoch, initial_state, satellite.physical_properties);
            // The conversion picks the Python exception class from the kind of error, which is how
            // a missing velocity becomes a ValueError while a failed integration becomes a
            // RuntimeError.
            if (!state) return std::unexpected(propagation_error_to_pyerr(state.error()));
            // The state is moved into a new std::expected because the native result carries a
            // different error type and cannot be returned as it stands.
            return std::move(*state);
          },
          R"(The state at one epoch, propagated numerically from an initial state.

The initial state is converted to TEME, integrated with the configured method and force model,
and returned in the initial state's frame; a span below a nanosecond only converts the state
to TEME and back. Only the satellite's physical properties are used (drag and radiation
pressure areas and coefficients, mass). The interpreter lock is released while integrating.

Args:
    target_epoch (ModifiedJulianDate): The epoch of the result.
    initial_state (CartesianState): The start state, with velocity, in any supported frame.
    satellite (Satellite): The satellite whose physical properties the force model uses.

Returns:
    CartesianState: The state at ``target_epoch`` in the initial state's frame, without acceleration.

Raises:
    ValueError: When the initial state has no velocity.
    RuntimeError: When the propagation fails (an unusable step size, a Runge-Kutta 4 step too
        long to hold the orbit, missing Earth-orientation or ephemeris data, a decayed or
        non-finite state), with the error's message.)",
          interruptible_call)
      .method(
          "get_states_at_epochs", {"epochs", "initial_state", "satellite"},
          [](Integrator& self, std::vector<ModifiedJulianDate> epochs, CartesianState initial_state,
             const Satellite& satellite) -> std::expected<SharedEphemeris, PythonError> {
            // The order is checked before the first propagation, so a bad list fails without
            // integrating anything. Strictly increasing also excludes repeats: epochs 60000.0,
            // 60000.5, 60000.5 are refused for the last pair.
            if (auto ordered = check_epochs_strictly_increasing(epochs); !ordered)
              return std::unexpected(PythonError{PyExc_ValueError, ordered.error()});
            // Each epoch starts again from initial_state and not from the state before it. For
            // targets one and two hours after the start, the second call spans the full two hours,
            // so a result does not inherit the previous target as its starting point. What can
            // carry over is the integrator's own history, which may spare the start-up.
            auto states = states_in_order(epochs, [&](const ModifiedJulianDate& epoch) {
              return self.propagate_to_epoch(epoch, initial_state, satellite.physical_properties);
            });
            // One failed epoch fails the whole call, and the states already computed are
            // discarded. This differs from BatchIntegrator, which returns the satellites that
            // succeeded and warns about the others.
            if (!states) return std::unexpected(propagation_error_to_pyerr(states.error()));
            // The ephemeris is first built under a placeholder number, which is replaced below
            // once the satellite's own number is worked out. The states are moved in, so the local
            // result must not be used afterwards.
            auto ephemeris = Ephemeris::from_states_placeholder_norad(satellite.id, std::move(*states));
            // A refusal here is reported as an empty epoch list, the one case with no state to
            // build an ephemeris from.
            if (!ephemeris)
              return std::unexpected(PythonError{PyExc_ValueError, "get_states_at_epochs requires at least one epoch"});
            // The cast is needed because the ephemeris stores the number as a signed integer while
            // the helper returns an unsigned one. This line must stay after the null check, since
            // it writes through the result.
            ephemeris->norad_id = static_cast<std::int32_t>(ephemeris_norad_id(satellite));
            return SharedEphemeris(std::move(*ephemeris));
          },
          R"(The states at several epochs, each propagated from the same initial state.

Equivalent to calling ``get_state_at_epoch`` for each epoch in turn, in one native call with
the interpreter lock released; a Gauss-Jackson warm start from the previous target may apply.

Args:
    epochs (list[ModifiedJulianDate]): Non-empty, strictly increasing target epochs.
    initial_state (CartesianState): The start state, with velocity, in any supported frame.
    satellite (Satellite): The satellite whose physical properties the force model uses.

Returns:
    Ephemeris: The states in input order, in the initial state's frame, keyed by the satellite's
    id and NORAD number (its ``norad_id``, else its element set's number, else 99999).

Raises:
    ValueError: When the epochs are empty or not strictly increasing, or the initial state has
        no velocity.
    RuntimeError: When a propagation fails, with the first error's message.)",
          interruptible_call)
      .method<&Integrator::invalidate_gj8_cache>("invalidate_gj8_cache", {},
                                                 R"(Drops the Gauss-Jackson warm-start history.

The next propagation runs the start-up again. Call it after an acceleration discontinuity
(a maneuver, a changed force model) so that no later call reuses a history that no longer
describes the orbit.)");
}
