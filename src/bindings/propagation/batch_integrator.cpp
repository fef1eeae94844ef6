// The batch numerical propagator as `norvane.propagation.BatchIntegrator`.
#include <map>
#include <string>
#include <vector>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/core/python.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"
#include "bodies/batch_integrator/batch_integrator.hpp"
#include "elements/ephemeris.hpp"
#include "propagation/integrator/mass_check.hpp"

// Python use goes in two stages: add_satellite fills the batch one satellite at a time, then
// propagate_ephemeris flies the whole roster over one window. The second takes the batch as const
// and the first does not, so growing the roster is the only change made through these bindings.
// Errors leave each lambda as a PythonError inside std::expected instead of as a pending Python
// exception.
NV_PY_CLASS(nv::BatchIntegrator, "BatchIntegrator", "propagation") {
  return Class<BatchIntegrator>(R"(Batched numerical Gauss-Jackson 8 propagator.

Propagates every added satellite from its own Cartesian state with one configuration over one
window. The CPU and GPU backends return results in the order of the ``add_satellite`` calls.
The GPU backend takes a drag-free force model or NRLMSISE-00 drag; other drag models fall back
to the CPU only under ``DevicePreference.Auto`` and fail under an explicit
``DevicePreference.GPU``.

Args:
    priority (PerformancePriority): Defaulted force-model preset.
    drag (bool): Whether the force model includes atmospheric drag. Defaults to True.)")
      .init({"priority", arg("drag", true)},
            [](PerformancePriority priority, bool drag) { return BatchIntegrator(priority, drag); })
      .getter<&BatchIntegrator::size>("len", "Number of satellites currently in the batch.")
      .getter<&BatchIntegrator::empty>("is_empty", "True when no satellites have been added.")
      .method(
          "add_satellite", {"satellite"},
          [](BatchIntegrator& self, const Satellite& satellite) -> std::expected<void, PythonError> {
            // The result is a dict keyed by id: a second satellite with the same id would silently
            // take the first one's place there. (Native callers, such as the constellation, key
            // results by roster position and keep repeated ids apart.)
            if (self.holds_id(satellite.id))
              return std::unexpected(PythonError{
                  PyExc_ValueError, "Satellite '" + satellite.id + "' is already in the batch; ids must be unique"});
            // Refused here, where the satellite meets the batch's forces, rather than failing
            // its propagation later.
            if (auto usable = check_mass_for_forces(self.settings().force_model, satellite.physical_properties.mass);
                !usable)
              return std::unexpected(
                  PythonError{PyExc_ValueError, "Satellite '" + satellite.id + "': " + usable.error().message()});
            // Both checks above come before this call, so a satellite refused by either one never
            // reaches the batch.
            auto added = self.add_satellite(satellite);
            // The batch's own refusal text is passed on unchanged as a ValueError.
            if (!added) return std::unexpected(PythonError{PyExc_ValueError, added.error()});
            return {};
          },
          R"(Append a satellite to the batch.

The satellite's Cartesian state, id and physical properties are copied; later changes to the
satellite do not reach the batch. A state without velocity is accepted, and that satellite's
propagation then fails on its own. Ids are the keys of the result, so each must be unique.

Args:
    satellite (Satellite): The satellite to add.

Raises:
    ValueError: When the satellite has no Cartesian state, its mass is not finite and positive
        while the batch's drag or radiation pressure is on, or a satellite with the same id is
        already in the batch.)")
      .method(
          "propagate_ephemeris", {"start", "end", "step", "target_frame", "device"},
          [](const BatchIntegrator& self, ModifiedJulianDate start, ModifiedJulianDate end, TimeSpan step,
             ReferenceFrame target_frame,
             DevicePreference device) -> std::expected<std::map<std::string, SharedEphemeris>, PythonError> {
            // The window is tested before any propagation starts, so an oversized request costs no
            // integration. By the documented count, one day at a 60 s step is 1440 + 2 = 1442
            // samples per satellite; 69,348 such satellites make 99,999,816 samples and stay under
            // the shared limit, while one more passes it.
            if (auto refusal = self.window_refusal(start, end, step))
              return std::unexpected(PythonError{PyExc_ValueError, std::move(*refusal)});
            // Two levels of failure come back from here. An error in run itself ends the whole
            // call, whereas each satellite's own failure sits in its result's outcome and is
            // sorted out below. The lambda works on C++ values only, which matters because the
            // interpreter lock is released while it runs.
            auto run = interruptible([&] { return self.propagate_ephemeris(start, end, step, target_frame, device); });
            if (!run) return std::unexpected(run.error());
            auto& results = *run;
            // std::map sorts by id, so roster order is lost here: "B" added before "A" is iterated
            // as "A", "B". The failures vector keeps the order of the results instead.
            std::map<std::string, SharedEphemeris> found;
            std::vector<std::string> failures;
            for (auto& result : results) {
              if (result.outcome)
                found.emplace(result.satellite_id, SharedEphemeris(std::move(*result.outcome)));
              else
                failures.push_back(result.satellite_id + ": " + result.outcome.error().to_string());
            }
            std::string joined;
            // The separator goes in only once there is text before it, so two failures read "A:
            // reason; B: reason" with nothing at either end.
            for (const std::string& text : failures) joined += (joined.empty() ? "" : "; ") + text;
            // No success at all is an error, not an empty dict. A run that returned no results
            // would also end here, with nothing after the colon.
            if (found.empty())
              return std::unexpected(
                  PythonError{PyExc_RuntimeError, "BatchIntegrator failed for every satellite: " + joined});
            // A partial success still reports every failure, as a warning beside the result.
            if (!failures.empty()) {
              std::string text = "BatchIntegrator failed for some satellites: " + joined;
              // PyErr_WarnEx returns a negative value when the caller's warning filters turn
              // warnings into exceptions. The call then has to fail, and the ephemerides already
              // found are dropped with it.
              if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) {
                // The pending exception is cleared because the error travels in the PythonError
                // instead. It keeps the RuntimeWarning category and the same text, so the caller
                // can still catch it as that warning.
                PyErr_Clear();
                return std::unexpected(PythonError{PyExc_RuntimeWarning, text});
              }
            }
            return found;
          },
          R"(Propagate every satellite over one window.

Each ephemeris holds the satellite's initial state, then the states at start + step,
start + 2 step, ... and at end exactly, in ``target_frame``. The interpreter lock is released
while propagating.

Args:
    start (ModifiedJulianDate): Start of the sample grid.
    end (ModifiedJulianDate): The last sample.
    step (TimeSpan): Sample cadence; must be positive.
    target_frame (ReferenceFrame): Frame of the returned states.
    device (DevicePreference): CPU, GPU, or Auto (the GPU for large batches when available).

Returns:
    dict[str, Ephemeris]: One entry per satellite that succeeded, keyed by its id. When some
    satellites failed, a ``RuntimeWarning`` lists each failure as "id: reason".

Raises:
    ValueError: when a satellite's samples (ceil(span / step) + 2) pass 50,000,000, or all
        satellites' together pass 100,000,000, before anything is allocated.
    RuntimeError: Only when every satellite failed, listing each satellite's reason.
    KeyboardInterrupt: on Ctrl-C.)");
}
