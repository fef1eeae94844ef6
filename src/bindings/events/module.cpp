/*
 * Registers the classes and free functions of the Python `events` module on a module object by
 * name. One function does the work as a chain of calls joined by `&&`, alternating groups of
 * classes with groups of functions, so data only flows from the name lists and function tables
 * into the module. The chain runs in the written order and ends at the first group that reports
 * failure. The class names match the strings given to `NV_PY_CLASS` where each class is bound, as
 * with "PcReport", so a rename has to be made in both places.
 */
#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/launch/classes.hpp"

namespace nv::py {

// True only when all five groups were added. On a failure the later groups are not attempted and
// their function tables are not even built, while whatever the earlier groups put on `m` is not
// taken back here, so a false result means a partly filled module.
bool fill_events_module(PyObject* m) {
  // clang-format off
  return add_classes(m, "events",
                     {"CloseApproach",
                      "CloseApproachReport",
                      "CoverageGrid",
                      "FieldOfViewCandidate",
                      "FieldOfViewReport",
                      "HorizonAccess",
                      "HorizonAccessReport",
                      "LaunchIntercept",
                      "LaunchInterceptReport",
                      "CoOrbitalScreenConfig",
                      "LaunchScreenConfig",
                      "LaunchDispersion",
                      "PcRefinementConfig",
                      "LaunchWindow",
                      "WindowSweepConfig",
                      "WindowInjectionEnvelope",
                      "WindowReachableSet",
                      "WindowIntercept",
                      "LaunchWindowReport",
                      "LaunchWindowSweep"}) &&
         add_functions(m, {launch_event_functions(), window_sweep_functions()},
                       {"screen_launch_intercepts",
                        "refine_launch_intercept_pc",
                        "sweep_launch_window"}) &&
         add_classes(m, "events",
                     {"ScenarioConfig",
                      "BurnDispersion",
                      "NewLaunchConfig",
                      "LaunchScenarioReport",
                      "LaunchScenario",
                      "NewLaunchScenario",
                      "InsertionConfig",
                      "LaunchInsertion"}) &&
         add_functions(m, {intercept_scenario_functions(), insertion_functions(), new_launch_functions()},
                       {"co_orbital_intercept",
                        "high_velocity_intercept",
                        "new_launch_into_suspected_orbit",
                        "insert_onto_orbit"}) &&
         add_classes(m, "events",
                     {"ManeuverEvent",
                      "ManeuverReport",
                      "MonteCarloPcSettings",
                      "MonteCarloPcResult",
                      "PcReport",
                      "PcSensitivitySettings",
                      "PcSensitivity",
                      "ProximityEvent",
                      "ProximityReport",
                      "SensorAccess",
                      "SensorAccessReport",
                      "SensorPlacementReport",
                      "SeparationEvent",
                      "SensorTask",
                      "SensorTaskRequest",
                      "SDAEffectRequest",
                      "ScheduledSensorTask",
                      "UnscheduledSensorTask",
                      "SensorSchedule",
                      "SensorSchedulingOptions",
                      "AchievedEffect",
                      "UCTValidityReport"});
  // clang-format on
}

}  // namespace nv::py
