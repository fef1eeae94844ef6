#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

bool fill_events_module(PyObject* m) {
  return add_classes(m, "events", {"CloseApproach",         "CloseApproachReport", "CoverageGrid",
                                   "FieldOfViewCandidate",  "FieldOfViewReport",   "HorizonAccess",
                                   "HorizonAccessReport",   "ManeuverEvent",       "ManeuverReport",
                                   "MonteCarloPcSettings",  "MonteCarloPcResult",  "PcReport",
                                   "PcSensitivitySettings", "PcSensitivity",       "ProximityEvent",
                                   "ProximityReport",       "SensorAccess",        "SensorAccessReport",
                                   "SensorPlacementReport", "SeparationEvent",     "SensorTask",
                                   "SensorTaskRequest",     "SDAEffectRequest",    "ScheduledSensorTask",
                                   "UnscheduledSensorTask", "SensorSchedule",      "SensorSchedulingOptions",
                                   "AchievedEffect",        "UCTValidityReport"});
}

}  // namespace nv::py
