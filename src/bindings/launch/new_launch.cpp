// `norvane.events.NewLaunchConfig`, `NewLaunchScenario` and `new_launch_into_suspected_orbit`.
#include <optional>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/launch/classes.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {

// The satellite becomes one Python object when the scenario crosses into Python.
struct PythonNewLaunchScenario {
  // Holds the scenario's own reference, which keeps the satellite alive for as long as the
  // scenario object lives. It is not null in a scenario returned by the function below, which
  // gives up first when the conversion fails.
  Ref satellite;
  // Kept as a plain C++ value, unlike the satellite, so each read in Python makes a separate
  // object from it.
  LaunchScenarioReport report;
};

}  // namespace nv::py

// Stands after the struct, which must be complete, and ahead of the function table, whose lambda
// returns this type before the class itself is described at the end.
NV_PY_DECLARE_CLASS(nv::py::PythonNewLaunchScenario)

namespace nv::py {
namespace {}  // namespace

// The one function here wraps its work in interruptible by hand, because the satellite still has
// to become a Python object after the solve and that step can fail in its own way.
std::span<PyMethodDef* const> new_launch_functions() {
  static PyMethodDef* defs[] = {
      function(
          "new_launch_into_suspected_orbit", {"site", "vehicle", "suspected", "window", arg("config", none)},
          [](const LaunchSite& site, const LaunchVehicle& vehicle, const KeplerianElements& suspected,
             const LaunchWindow& window,
             std::optional<NewLaunchConfig> config) -> std::expected<PythonNewLaunchScenario, PythonError> {
            // A config that is None or left out arrives as an empty optional and becomes a default
            // NewLaunchConfig. The value lives in this frame, so the reference captured below
            // stays valid while the solve runs.
            const NewLaunchConfig settings = config.value_or(NewLaunchConfig{});
            // The result has two layers: the outer one tells whether interruptible itself
            // completed, the inner one whether the scenario could be solved. No Python object is
            // made inside the wrapped call.
            auto run = interruptible(
                [&] { return new_launch_into_suspected_orbit(site, vehicle, suspected, window, settings); });
            // The outer layer has to be tested first, since the next line looks inside it and may
            // do so only when it holds a value.
            if (!run) return std::unexpected(PythonError(run.error()));
            if (!*run) return std::unexpected(PythonError::from(run->error()));
            // Moves the satellite out of the result, leaving the report beside it untouched for
            // the return below.
            Ref satellite(into_python(std::move((*run)->satellite)));
            // Null means the conversion failed with a Python exception already set; PythonErrorSet
            // passes that one on instead of putting a new one in its place.
            if (!satellite.get()) return std::unexpected(PythonError(PythonErrorSet{}));
            return PythonNewLaunchScenario{std::move(satellite), std::move((*run)->report)};
          },
          R"(A launch from the site that could have put an object on the suspected orbit, as truth.

Solves the first epoch in the window at which a nominal ascent reaches the suspected plane,
flies a guided ascent onto a circular parking orbit in that plane, inserts onto the full
suspected orbit by a staged transfer and joins everything into one arc from liftoff. An arc
that would pass below the WGS-84 ellipsoid (or below the pad where the pad lies under it) by
more than a millimetre, heights read in ITRF where the pad stands, is refused, naming it and its
lowest height.

Args:
    site (LaunchSite): The pad and its azimuth corridor.
    vehicle (LaunchVehicle): The vehicle.
    suspected (KeplerianElements): The suspected elements.
    window (LaunchWindow): The liftoff epochs searched, at most 366 days long.
    config (NewLaunchConfig | None): The settings; None for the defaults.

Returns:
    NewLaunchScenario: The launched object and the report.

Raises:
    ValueError: With the scenario error's text when a step fails.)"),
  };
  // The table holds a single entry, and the span's length of one comes from the array type.
  return defs;
}

}  // namespace nv::py

// Of the settings only burn_mode can be read back; the others can be set through builders but have
// no attribute. Some builder arguments are shorter than the fields they set: parking_altitude is
// passed as altitude, settled_tail as tail and ephemeris_step as step, and callers using keywords
// depend on those names.
NV_PY_CLASS(nv::NewLaunchConfig, "NewLaunchConfig", "events") {
  // The parking altitude counts from the equatorial radius, so the default 185 km means an orbit
  // radius of 6378.137 + 185 = 6563.137 km.
  return Class<NewLaunchConfig>(R"(The settings of a new launch into a suspected orbit.

Built with no arguments into the defaults (balanced priority, a 185 km parking orbit, a one-hour
settled tail, a 60 s ephemeris step, finite burns, no dispersion) and refined with builders that
return a copy and store their argument unchanged. Configurations compare by identity.

Attributes:
    burn_mode (BurnExecutionMode): How the insertion burns are flown.)")
      .init({}, [] { return NewLaunchConfig{}; })
      .with_field<&NewLaunchConfig::priority>("with_priority", "priority",
                                              R"(Copy with the ascent integration step's priority.

Args:
    priority (PerformancePriority): 0.02 s, 0.1 s or 0.5 s for Precision, Balanced, Speed.

Returns:
    NewLaunchConfig: The copy.)")
      .with_field<&NewLaunchConfig::parking_altitude>("with_parking_altitude", "altitude",
                                                      R"(Copy with the parking-orbit altitude.

Args:
    altitude (float): Above the 6378.137 km equatorial radius [km].

Returns:
    NewLaunchConfig: The copy.)")
      .with_field<&NewLaunchConfig::settled_tail>("with_settled_tail", "tail",
                                                  R"(Copy with the span the arc runs past the settle epoch.

Args:
    tail (TimeSpan): The tail; beyond 30 days the scenario refuses it.

Returns:
    NewLaunchConfig: The copy.)")
      .with_field<&NewLaunchConfig::ephemeris_step>("with_ephemeris_step", "step",
                                                    R"(Copy with the insertion arc's sampling step.

Args:
    step (TimeSpan): The step; integrated arcs keep the integrator's own grid.

Returns:
    NewLaunchConfig: The copy.)")
      .with_field<&NewLaunchConfig::burn_mode>("with_burn_mode", "burn_mode", R"(Copy with the insertion burn model.

Args:
    burn_mode (BurnExecutionMode): Finite or Impulsive.

Returns:
    NewLaunchConfig: The copy.)")
      .with_field<&NewLaunchConfig::dispersion>("with_dispersion", "dispersion",
                                                R"(Copy with seeded insertion burn errors, or without them for None.

Args:
    dispersion (BurnDispersion | None): The errors.

Returns:
    NewLaunchConfig: The copy.)")
      .readonly_field<&NewLaunchConfig::burn_mode>("burn_mode", "How the insertion burns are flown.");
}

// No constructor is registered, so Python cannot make a scenario without a satellite, and the
// getter below can rely on having one.
NV_PY_CLASS(nv::py::PythonNewLaunchScenario, "NewLaunchScenario", "events") {
  using S = py::PythonNewLaunchScenario;
  return Class<S>(R"(A new launch into a suspected orbit, as truth.

Made by ``new_launch_into_suspected_orbit``.

Attributes:
    satellite (Satellite): The launched object ("new_launch"), its cache the arc from liftoff;
        the same object on every read.
    report (LaunchScenarioReport): A new copy of the report on every read.)")
      .getter(
          "satellite",
          [](const S& s) {
            // A getter must return a reference the caller owns. With one reference held by the
            // scenario, the read raises the count to two and the caller's release brings it back
            // to one; without this line that release would use up the scenario's own reference.
            Py_INCREF(s.satellite.get());
            return s.satellite.get();
          },
          "The launched object; the same object on every read.")
      .getter<&S::report>("report", "A new copy of the report on every read.");
}
