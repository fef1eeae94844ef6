/*
 * Fills the enums submodule by giving add_classes the module object, the submodule name and the
 * names of the classes to add, and passes its success flag straight back to the caller.
 */
#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// The enum classes, in the order of the submodule's __all__.
bool fill_enums_module(PyObject* m) {
  // Classes are named by string, matching the second argument of their NV_PY_CLASS declaration, so
  // the compiler does not catch a misspelt name. The order is visible to users and is not strictly
  // alphabetical: TargetDirection stands between two Sensor names. Put a new name at its place in
  // __all__ rather than sorting the list.
  return add_classes(m, "enums", {
      "AdmissibleRegionSampling", "AssociationConfidence", "BLSTerminationReason", "BurnExecutionMode",
      "CDMCovarianceMethod", "CDMManeuverable", "CelestialBody", "VeldaObservationType", "Classification",
      "CorrectionStage", "CorrectorForm", "CoverageMetric", "CovarianceType", "CreditKind", "DataRefreshMode",
      "DevicePreference", "DragModel", "EarthGravityModel", "EphemerisSource", "EstimationFilterMode",
      "HBRShape", "IntegratorType", "InterceptEndgame", "InterpolationMethod", "KeplerianType",
      "LaunchInterceptMode", "LaunchScenarioKind", "ManeuverObjective", "MeanElementTheory", "NutationModel",
      "OEMFormat", "OrbitDeterminationQuality", "OrbitRegime", "PcSampleMotion", "PerformancePriority",
      "ReferenceFrame", "RelativeEvent", "RelativeOrbitFamily", "RelativeFrame", "ResamplingStrategy",
      "SensorDowntimeStrategy", "SensorOptimizer", "SensorTaskProvenance", "SensorSlotSelectionHeuristic",
      "TargetDirection", "SensorTaskType", "TimeSystem", "TrackletFormation", "TrackletModality",
      "TrackletOrphanReason", "UCTExpansionMethod", "UCTIODMethod", "UCTPairBlocking", "UCTPairScoring",
      "UCTSpanAssembly", "UCTObservability", "UCTRefinementMethod", "UCTValidity"});
}

}  // namespace nv::py
