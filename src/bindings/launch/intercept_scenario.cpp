// `norvane.events.ScenarioConfig`, `LaunchScenario`, `co_orbital_intercept` and
// `high_velocity_intercept`.
#include <optional>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/launch/classes.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {

// The satellites are made into Python objects once, when the scenario crosses into Python, so
// every read hands out the same object and in-place changes stay visible.
struct PythonLaunchScenario {
  // Holding the satellites as Python references keeps them alive as long as the scenario. A script
  // that keeps only a satellite holds its own reference and may drop the scenario.
  Ref interceptor;
  Ref target;
  // The report stays a C++ value and is converted when read, so editing a returned report does not
  // reach this one.
  LaunchScenarioReport report;
};

}  // namespace nv::py

// The declaration comes before the function table, whose bindings return this type to Python; the
// class itself is defined at the end.
NV_PY_DECLARE_CLASS(nv::py::PythonLaunchScenario)

namespace nv::py {
namespace {

// A getter that returns a PyObject* hands its caller ownership of one reference, so the scenario
// must not give away its own. With a count of 1, a read raises it to 2, and dropping the result
// brings it back to 1. Without the increment, that drop could free an object the scenario still
// points to.
PyObject* new_reference(const Ref& ref) {
  // Py_INCREF needs a non-null pointer; into_python_scenario guarantees it by refusing a null
  // satellite before a scenario is built.
  Py_INCREF(ref.get());
  return ref.get();
}

// Every scenario failure reaches Python as ValueError with its text, whatever its case.
std::expected<PythonLaunchScenario, PythonError> into_python_scenario(
    std::expected<std::expected<LaunchScenario, LaunchScenarioError>, PythonErrorSet> run) {
  // The outer layer is tested first because dereferencing a failed expected is undefined. Its
  // error carries no scenario text and is passed on unchanged, separate from the scenario's own
  // failures.
  if (!run) return std::unexpected(PythonError(run.error()));
  if (!*run) return std::unexpected(PythonError::as(PyExc_ValueError, run->error()));
  // A reference into the by-value argument lets the satellites and the report be moved out instead
  // of copied with their arcs. After the moves below, the scenario must not be read again.
  LaunchScenario& scenario = **run;
  Ref interceptor(into_python(std::move(scenario.interceptor)));
  // A null result means that the conversion failed with a Python exception already set. Returning
  // the marker keeps that exception, for example a MemoryError, instead of replacing it with a
  // ValueError.
  if (!interceptor.get()) return std::unexpected(PythonError(PythonErrorSet{}));
  Ref target(into_python(std::move(scenario.target)));
  // If only this second conversion fails, the interceptor's Ref goes out of scope on return, so no
  // half-built scenario reaches Python.
  if (!target.get()) return std::unexpected(PythonError(PythonErrorSet{}));
  return PythonLaunchScenario{std::move(interceptor), std::move(target), std::move(scenario.report)};
}

}  // namespace

std::span<PyMethodDef* const> intercept_scenario_functions() {
  // The array is static because the returned span does not own it; a plain local array would leave
  // the caller with dangling pointers. In each entry the argument names must follow the order of
  // the lambda's parameters.
  static PyMethodDef* defs[] = {
      function(
          "co_orbital_intercept",
          {"vehicle", "site", "launch_azimuth", "steering", "launch_epoch", "target", arg("config", none)},
          [](const LaunchVehicle& vehicle, const LaunchSite& site, double launch_azimuth,
             const GravityTurnSteering& steering, const ModifiedJulianDate& launch_epoch, const Satellite& target,
             std::optional<ScenarioConfig> config) {
            // An omitted configuration and None both end up as the defaults. The result is a named
            // local because the lambda below captures it by reference.
            const ScenarioConfig settings = config.value_or(ScenarioConfig{});
            // The solver runs inside interruptible and yields only C++ values; the Python objects
            // are made afterwards, from the finished result.
            return into_python_scenario(interruptible([&] {
              return co_orbital_intercept(vehicle, site, launch_azimuth, steering, launch_epoch, target, settings);
            }));
          },
          R"(A co-orbital intercept as full-force truth.

Flies the ascent to injection, finds the cheapest Lambert chase of the target within the
horizon, corrects the departure against Gauss-Jackson 8 propagation, flies the departure burn
(and, for the rendezvous endgame, a finite arrival burn ending at the intercept epoch) and
propagates both bodies through the intercept and the tail. The report's ``tail_end_epoch`` is
the intercept epoch plus the tail, where the target's arc ends; the interceptor's arc ends there
too, or earlier where it meets the ground when it comes down before the tail ends; what the
interceptor does after the tail end does not fail the scenario. No arc passes below the WGS-84
ellipsoid (or below the pad where the pad lies under it), heights read in ITRF where the pad
stands, to a millimetre: a solved answer that would is refused, naming the arc and its lowest
height. The target is only read.

Args:
    vehicle (LaunchVehicle): The vehicle.
    site (LaunchSite): The pad.
    launch_azimuth (float): The launch azimuth [rad].
    steering (GravityTurnSteering): The ascent steering.
    launch_epoch (ModifiedJulianDate): Liftoff.
    target (Satellite): The target.
    config (ScenarioConfig | None): The settings; None for the defaults.

Returns:
    LaunchScenario: The interceptor and target with their truth arcs, and the report.

Raises:
    ValueError: With the scenario error's text when a step fails.)"),
      function(
          "high_velocity_intercept", {"site", "launch_epoch", "target", arg("config", none)},
          [](const LaunchSite& site, const ModifiedJulianDate& launch_epoch, const Satellite& target,
             std::optional<ScenarioConfig> config) {
            // Vehicle, azimuth and steering are not taken here, since the departure state comes
            // from the pad alone.
            const ScenarioConfig settings = config.value_or(ScenarioConfig{});
            // The settings go through unfiltered, so a rendezvous endgame is refused by the
            // scenario itself and surfaces as ValueError through the inner error branch.
            return into_python_scenario(
                interruptible([&] { return high_velocity_intercept(site, launch_epoch, target, settings); }));
          },
          R"(A direct-ascent intercept from the pad as full-force truth (kinetic hit only).

The departure is the pad's TEME state at the launch epoch; the cheapest crossing of the
direct-ascent search is corrected and flown as for ``co_orbital_intercept``.

Args:
    site (LaunchSite): The pad.
    launch_epoch (ModifiedJulianDate): The departure epoch.
    target (Satellite): The target.
    config (ScenarioConfig | None): The settings; None for the defaults.

Returns:
    LaunchScenario: The interceptor and target with their truth arcs, and the report.

Raises:
    ValueError: With the scenario error's text, also for the rendezvous endgame.)"),
  };
  // The span takes its length from the array type, so adding an entry needs no separate count.
  return defs;
}

}  // namespace nv::py

// Only the burn mode and the endgame can be read back; dispersion, horizon, tail and step have
// builders but no property. The horizon is a plain number of seconds (21600 is 6 hours), while the
// tail and the step are TimeSpan objects. The dispersion builder uses the field's own optional
// type, which is why None can clear it.
NV_PY_CLASS(nv::ScenarioConfig, "ScenarioConfig", "events") {
  return Class<ScenarioConfig>(R"(The settings of an intercept truth scenario.

Built with no arguments into the defaults (no dispersion, a 21600 s horizon, a 600 s tail, a
60 s ephemeris step, finite burns, kinetic hit) and refined with builders that return a copy and
store their argument unchanged. Configurations compare by identity.

Attributes:
    burn_mode (BurnExecutionMode): How the burns are flown.
    endgame (InterceptEndgame): The terminal behaviour.)")
      .init({}, [] { return ScenarioConfig{}; })
      .with_field<&ScenarioConfig::dispersion>("with_dispersion", "dispersion",
                                               R"(Copy with seeded burn errors, or without them for None.

Args:
    dispersion (BurnDispersion | None): The errors.

Returns:
    ScenarioConfig: The copy.)")
      .with_field<&ScenarioConfig::max_time_of_flight>("with_max_time_of_flight", "max_time_of_flight",
                                                       R"(Copy with the intercept horizon from liftoff.

Args:
    max_time_of_flight (float): The horizon [s]; beyond 30 days (2592000 s) the scenario
        refuses it.

Returns:
    ScenarioConfig: The copy.)")
      .with_field<&ScenarioConfig::post_intercept_tail>("with_post_intercept_tail", "tail",
                                                        R"(Copy with the span the truth arcs run past the intercept.

Args:
    tail (TimeSpan): The tail; beyond 30 days the scenario refuses it.

Returns:
    ScenarioConfig: The copy.)")
      .with_field<&ScenarioConfig::ephemeris_step>("with_ephemeris_step", "step",
                                                   R"(Copy with the sampling step of the truth arcs.

Args:
    step (TimeSpan): The step; integrated arcs keep the integrator's own grid, their last
        state propagated to the tail end.

Returns:
    ScenarioConfig: The copy.)")
      .with_field<&ScenarioConfig::burn_mode>("with_burn_mode", "burn_mode", R"(Copy with the burn model.

Args:
    burn_mode (BurnExecutionMode): Finite or Impulsive.

Returns:
    ScenarioConfig: The copy.)")
      .with_field<&ScenarioConfig::endgame>("with_endgame", "endgame", R"(Copy with the terminal behaviour.

Args:
    endgame (InterceptEndgame): KineticHit or Rendezvous (co-orbital only).

Returns:
    ScenarioConfig: The copy.)")
      .readonly_field<&ScenarioConfig::burn_mode>("burn_mode", "How the burns are flown.")
      .readonly_field<&ScenarioConfig::endgame>("endgame", "The terminal behaviour.");
}

// No constructor is bound, so instances come from into_python_scenario with both references set,
// which the two satellite getters rely on. They return the stored object, whereas the report
// getter names the member and leaves the conversion to the binding.
NV_PY_CLASS(nv::py::PythonLaunchScenario, "LaunchScenario", "events") {
  using S = py::PythonLaunchScenario;
  return Class<S>(R"(An intercept truth scenario: both bodies with their cached truth arcs and the report.

Made by ``co_orbital_intercept`` and ``high_velocity_intercept``.

Attributes:
    interceptor (Satellite): The interceptor; the same object on every read.
    target (Satellite): The target's truth copy; the same object on every read.
    report (LaunchScenarioReport): A new copy of the report on every read.)")
      .getter(
          "interceptor", [](const S& s) { return new_reference(s.interceptor); },
          "The interceptor; the same object on every read.")
      .getter(
          "target", [](const S& s) { return new_reference(s.target); },
          "The target's truth copy; the same object on every read.")
      .getter<&S::report>("report", "A new copy of the report on every read.");
}
