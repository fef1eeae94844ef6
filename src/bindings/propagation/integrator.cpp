// The single-satellite numerical integrator as `norvane.propagation.Integrator`.
#include "bindings/core/class.hpp"
#include "bindings/core/python.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/propagation/classes.hpp"
#include "bodies/force_model/force_model.hpp"
#include "propagation/integrator/integrator.hpp"

NV_PY_CLASS(nv::Integrator, "Integrator", "propagation", 60) {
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
      .getter("settings", [](const Integrator& i) { return i.settings(); },
              "A copy of the integrator's settings; they cannot be changed after construction.")
      .getter("corrector_form", [](const Integrator& i) { return i.corrector_form(); },
              R"(How the Gauss-Jackson corrector feeds its acceleration history.

``Pec`` reuses the acceleration of the predicted state (one force evaluation per step);
``Pece`` evaluates the forces again at the corrected state. A new value applies from the next
Gauss-Jackson step.)")
      .setter("corrector_form", [](Integrator& i, CorrectorForm value) { i.set_corrector_form(value); })
      .method("invalidate_gj8_cache", {}, [](Integrator& i) { i.invalidate_gj8_cache(); },
              R"(Drops the Gauss-Jackson warm-start history.

The next propagation runs the start-up again. Call it after an acceleration discontinuity
(a maneuver, a changed force model) so that no later call reuses a history that no longer
describes the orbit.)");
}
