#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/enums/classes.hpp"

namespace nv::py {

// The enum classes, in their fixed order.
bool fill_enums_module(PyObject* m) {
  return add_class<AdmissibleRegionSampling>(m) && add_class<AssociationConfidence>(m) &&
         add_class<BLSTerminationReason>(m) && add_class<BurnExecutionMode>(m) && add_class<CDMCovarianceMethod>(m) &&
         add_class<CDMManeuverable>(m) && add_class<VeldaObservationType>(m) && add_class<Classification>(m) &&
         add_class<CorrectionStage>(m) && add_class<CorrectorForm>(m) && add_class<CoverageMetric>(m) &&
         add_class<CovarianceType>(m) && add_class<CreditKind>(m) && add_class<DataRefreshMode>(m) &&
         add_class<DevicePreference>(m) && add_class<DragModel>(m) && add_class<EarthGravityModel>(m) &&
         add_class<EphemerisSource>(m) && add_class<EstimationFilterMode>(m) && add_class<HBRShape>(m) &&
         add_class<IntegratorType>(m) && add_class<InterceptEndgame>(m) && add_class<InterpolationMethod>(m) &&
         add_class<KeplerianType>(m) && add_class<LaunchInterceptMode>(m) && add_class<LaunchScenarioKind>(m) &&
         add_class<ManeuverObjective>(m) && add_class<MeanElementTheory>(m) && add_class<NutationModel>(m) &&
         add_class<OEMFormat>(m) && add_class<OrbitDeterminationQuality>(m) && add_class<OrbitRegime>(m) &&
         add_class<PcSampleMotion>(m) && add_class<PerformancePriority>(m) && add_class<ReferenceFrame>(m) &&
         add_class<RelativeEvent>(m) && add_class<RelativeOrbitFamily>(m) && add_class<RelativeFrame>(m) &&
         add_class<ResamplingStrategy>(m) && add_class<SensorDowntimeStrategy>(m) && add_class<SensorOptimizer>(m) &&
         add_class<SensorTaskProvenance>(m) && add_class<SensorSlotSelectionHeuristic>(m) &&
         add_class<TargetDirection>(m) && add_class<SensorTaskType>(m) && add_class<TimeSystem>(m) &&
         add_class<TrackletFormation>(m) && add_class<TrackletModality>(m) && add_class<TrackletOrphanReason>(m) &&
         add_class<UCTExpansionMethod>(m) && add_class<UCTIODMethod>(m) && add_class<UCTPairBlocking>(m) &&
         add_class<UCTPairScoring>(m) && add_class<UCTSpanAssembly>(m) && add_class<UCTObservability>(m) &&
         add_class<UCTRefinementMethod>(m) && add_class<UCTValidity>(m);
}

}  // namespace nv::py
