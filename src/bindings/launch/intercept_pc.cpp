// `norvane.events.LaunchDispersion` and `PcRefinementConfig`.
#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/launch/classes.hpp"

// Carries the inputs of the intercept probability refinement from Python: per-axis launch sigmas,
// and a configuration that wraps them with optional Monte-Carlo settings. A script builds a
// dispersion, passes it to the configuration and, for a sampled estimate, calls the builder that
// adds settings. The presence of those settings is the only switch between the two estimates.
NV_PY_CLASS(nv::LaunchDispersion, "LaunchDispersion", "events") {
  return Class<LaunchDispersion>(R"(An interceptor's diagonal launch dispersion at the intercept epoch.

TEME, one sigma per axis. Nothing is validated here; the refinement checks the values.
Dispersions compare by identity.

Attributes:
    position_sigmas (tuple[float, float, float]): x, y, z position sigmas [km].
    velocity_sigmas (tuple[float, float, float]): x, y, z velocity sigmas [km/s].)")
      .init({"position_sigmas", "velocity_sigmas"},
            [](std::array<double, 3> position, std::array<double, 3> velocity) {
              // Both arguments are arrays of three doubles, so swapping them would still compile;
              // the member order, positions then velocities, has to be kept.
              return LaunchDispersion{position, velocity};
            })
      .staticmethod(
          "isotropic", {"position_sigma", "velocity_sigma"},
          [](double position, double velocity) {
            // Sigmas of 0.1 km and 0.001 km/s become (0.1, 0.1, 0.1) and (0.001, 0.001, 0.001).
            return LaunchDispersion{{position, position, position}, {velocity, velocity, velocity}};
          },
          R"(The same sigma on every axis.

Args:
    position_sigma (float): Position sigma [km].
    velocity_sigma (float): Velocity sigma [km/s].

Returns:
    LaunchDispersion: The dispersion.)")
      .readonly_field<&LaunchDispersion::position_sigmas>("position_sigmas", "x, y, z position sigmas [km].")
      .readonly_field<&LaunchDispersion::velocity_sigmas>("velocity_sigmas", "x, y, z velocity sigmas [km/s].");
}

// The builder takes the settings type itself, not an optional, so going back to the analytic
// estimate means building a new configuration.
NV_PY_CLASS(nv::PcRefinementConfig, "PcRefinementConfig", "events") {
  return Class<PcRefinementConfig>(R"(Configuration of the intercept probability refinement.

Without Monte-Carlo settings the analytic Foster estimate is used. Configurations compare by
identity.

Attributes:
    dispersion (LaunchDispersion): The interceptor dispersion.
    uses_monte_carlo (bool): Whether a Monte-Carlo estimate is made.)")
      .init({arg("dispersion", none)},
            [](std::optional<LaunchDispersion> dispersion) {
              // An omitted or None dispersion becomes the C++ default one. The nullopt makes a new
              // configuration start on the analytic estimate.
              return PcRefinementConfig{dispersion.value_or(LaunchDispersion{}), std::nullopt};
            })
      .with_field<&PcRefinementConfig::monte_carlo, MonteCarloPcSettings>("with_monte_carlo", "settings",
                                                                          R"(Copy that makes a Monte-Carlo estimate.

Args:
    settings (MonteCarloPcSettings): The run's settings.

Returns:
    PcRefinementConfig: The copy.)")
      .readonly_field<&PcRefinementConfig::dispersion>("dispersion", "The interceptor dispersion.")
      .getter(
          "uses_monte_carlo", [](const PcRefinementConfig& c) { return c.monte_carlo.has_value(); },
          "Whether a Monte-Carlo estimate is made.");
}
