// `norvane.events.CoOrbitalScreenConfig`, `LaunchScreenConfig` and `screen_launch_intercepts`.
#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/launch/classes.hpp"
#include "bindings/time/classes.hpp"

// Lets Python configure a screen of which constellation members a launch could reach, run it, and
// refine what it found. A co-orbital configuration is built in one call and attached to the screen
// configuration through a builder; neither checks its values, so a bad one surfaces when the
// screen runs. The screen takes the vehicle, pad, epoch, modes and configuration and returns a
// report. The refinement takes that report, so it has to come second, together with a
// constellation that still holds the members the report names, and returns a new report with the
// probabilities filled in.
NV_PY_DECLARE_CLASS(nv::Constellation)

NV_PY_CLASS(nv::CoOrbitalScreenConfig, "CoOrbitalScreenConfig", "events") {
  // The three values have no defaults and there are no builders, so changing one means building a
  // new object. The azimuth is in radians clockwise from north: due east is about 1.5708, and 90
  // would be read as 90 radians, since nothing here converts or checks it.
  return Class<CoOrbitalScreenConfig>(R"(How a co-orbital interceptor injects and how far it may chase.

Nothing is validated here; the screen checks the values. Configurations compare by identity.

Attributes:
    launch_azimuth (float): Commanded launch azimuth, clockwise from north [rad].
    steering (GravityTurnSteering): Program flown to injection.
    max_revs (int): Most target revolutions the chase may span.)")
      .init({"launch_azimuth", "steering", "max_revs"},
            [](double azimuth, GravityTurnSteering steering, std::uint64_t max_revs) {
              // The braces fill the fields by position, so this order must follow the order in the
              // C++ struct as well as the names given to init above. Steering arrives by value and
              // is moved on, which spares a second copy of the program.
              return CoOrbitalScreenConfig{azimuth, std::move(steering), max_revs};
            })
      .readonly_field<&CoOrbitalScreenConfig::launch_azimuth>("launch_azimuth", "Commanded launch azimuth [rad].")
      .readonly_field<&CoOrbitalScreenConfig::steering>("steering", "Program flown to injection.")
      .readonly_field<&CoOrbitalScreenConfig::max_revs>("max_revs", "Most target revolutions the chase may span.");
}

// Python starts from the argument-free constructor and changes one setting per builder call. The
// co-orbital builder names the plain CoOrbitalScreenConfig as its argument type although the
// attribute may read as None, so it attaches parameters and is not documented to take None for
// removing them.
NV_PY_CLASS(nv::LaunchScreenConfig, "LaunchScreenConfig", "events") {
  // Since a builder returns a copy, its result has to be kept: after b =
  // a.with_reach_tolerance(5.0), b holds 5.0 km and a still holds its former tolerance. Calling a
  // builder and dropping the result changes nothing.
  return Class<LaunchScreenConfig>(R"(Configuration of the at-risk launch screen.

The builders return copies and check nothing; the screen validates the values. Configurations
compare by identity.

Attributes:
    priority (PerformancePriority): Crossing-time grid, co-orbital transfer grid and ascent step.
    reach_tolerance (float): Lethal miss radius [km].
    co_orbital (CoOrbitalScreenConfig | None): Co-orbital injection and chase parameters.)")
      .init({}, [] { return LaunchScreenConfig{}; })
      .with_field<&LaunchScreenConfig::priority>("with_priority", "priority", R"(Copy with another priority.

Args:
    priority (PerformancePriority): The grid densities.

Returns:
    LaunchScreenConfig: The copy.)")
      .with_field<&LaunchScreenConfig::reach_tolerance>("with_reach_tolerance", "reach_tolerance",
                                                        R"(Copy with another reach tolerance.

Args:
    reach_tolerance (float): Lethal miss radius [km].

Returns:
    LaunchScreenConfig: The copy.)")
      .with_field<&LaunchScreenConfig::co_orbital, CoOrbitalScreenConfig>("with_co_orbital", "co_orbital",
                                                                          R"(Copy with co-orbital parameters.

Args:
    co_orbital (CoOrbitalScreenConfig): Injection and chase parameters.

Returns:
    LaunchScreenConfig: The copy.)")
      .readonly_field<&LaunchScreenConfig::priority>("priority", "The grid densities.")
      .readonly_field<&LaunchScreenConfig::reach_tolerance>("reach_tolerance", "Lethal miss radius [km].")
      .readonly_field<&LaunchScreenConfig::co_orbital>("co_orbital", "Co-orbital parameters, or None.");
}

namespace nv::py {

// Hands over the table of this group's module functions. A function is published by adding an
// entry to the array, with its Python argument names in the same order as the lambda's parameters.
std::span<PyMethodDef* const> launch_event_functions() {
  // The array is static because the returned span only points into it; a local array would be gone
  // once the function returned. It is filled on the first call and reused on later ones.
  static PyMethodDef* defs[] = {
      function(
          "screen_launch_intercepts",
          {"vehicle", "site", "launch_epoch", "max_time_of_flight", "modes", "config", "constellation"},
          [](const LaunchVehicle& vehicle, const LaunchSite& site, const ModifiedJulianDate& epoch, double tof,
             const std::vector<LaunchInterceptMode>& modes, const LaunchScreenConfig& config,
             const Constellation& constellation) {
            // The argument order changes here: Python passes the horizon fourth, before the modes,
            // while the C++ function takes it last. Keep the two orders apart when adding a
            // parameter, as the names list follows the lambda and not this call.
            return screen_launch_intercepts(vehicle, site, epoch, modes, config, constellation, tof);
          },
          R"(Which members an intercept-intent launch could reach within its delta-v budget.

Per member and mode, the smallest departure delta-v over the crossing times up to the horizon:
``DirectAscent`` leaves the pad impulsively on a two-body arc (budget: the vehicle's total
ideal delta-v); ``CoOrbital`` flies the configured ascent to injection and chases from there
(budget: the delta-v left at injection). Optimistic: no drag, ideal delta-v, exact hits. Runs
on the thread pool; the report does not depend on the thread count.

Args:
    vehicle (LaunchVehicle): The interceptor.
    site (LaunchSite): The pad.
    launch_epoch (ModifiedJulianDate): Liftoff epoch.
    max_time_of_flight (float): Horizon from liftoff [s], at most 30 days (2592000 s).
    modes (list[LaunchInterceptMode]): The geometries to screen.
    config (LaunchScreenConfig): Grid, reach tolerance and co-orbital parameters.
    constellation (Constellation): The catalogue screened.

Returns:
    LaunchInterceptReport: The flagged members, most-threatened first.

Raises:
    ValueError: When the configuration is invalid, no mode is given, the co-orbital
        parameters are missing, the nominal ascent fails or the pad cannot be placed.)",
          interruptible_call),
      function(
          "refine_launch_intercept_pc", {"report", "constellation", "config"},
          [](const LaunchInterceptReport& report, const Constellation& constellation,
             const PcRefinementConfig& config) { return refine_launch_intercept_pc(report, constellation, config); },
          R"(Fills each screened intercept's probability of coming within the reach tolerance.

At the intercept epoch the interceptor sits on the target's position with its recorded
velocity; the interceptor dispersion and the target covariance (zero when it has none) make
the uncertainty, the reach tolerance the hard-body radius. Entries without an intercept
velocity are kept as they are.

Args:
    report (LaunchInterceptReport): A screened report; it is not changed.
    constellation (Constellation): The members the report names.
    config (PcRefinementConfig): Dispersion and estimator.

Returns:
    LaunchInterceptReport: A copy with ``pc`` filled.

Raises:
    ValueError: When a sigma is invalid, a target is missing or cannot be propagated, its
        covariance cannot be converted, or the estimator fails.)",
          interruptible_call),
  };
  // The span takes its length from the array type, so the table needs neither a null entry at the
  // end nor a count kept by hand.
  return defs;
}

}  // namespace nv::py
