// The enum classes of `norvane.enums`: include this wherever a method takes or returns one.
// Arguments are instances of the class only (an int or a str raises TypeError naming the
// argument); results are new instances.
#pragma once

#include <string>

#include "bindings/core/instance.hpp"
#include "enums/core_enums.hpp"
#include "enums/covariance_type.hpp"
#include "enums/estimation_options.hpp"
#include "enums/model_options.hpp"
#include "enums/orbit_regime.hpp"
#include "enums/planning_options.hpp"
#include "enums/relative_orbit_family.hpp"
#include "enums/sda_mission_effect.hpp"
#include "enums/sensor_task_type.hpp"
#include "enums/tracklet_formation.hpp"
#include "enums/uct_grouping_options.hpp"
#include "enums/uct_strategy.hpp"

// Core enumerations.
NV_PY_DECLARE_CLASS(nv::ReferenceFrame)
NV_PY_DECLARE_CLASS(nv::TimeSystem)
NV_PY_DECLARE_CLASS(nv::PerformancePriority)
NV_PY_DECLARE_CLASS(nv::KeplerianType)
NV_PY_DECLARE_CLASS(nv::DevicePreference)
NV_PY_DECLARE_CLASS(nv::NutationModel)

// Models, messages, reports and plans.
NV_PY_DECLARE_CLASS(nv::DragModel)
NV_PY_DECLARE_CLASS(nv::OEMFormat)
NV_PY_DECLARE_CLASS(nv::CreditKind)
NV_PY_DECLARE_CLASS(nv::UCTValidity)
NV_PY_DECLARE_CLASS(nv::Classification)
NV_PY_DECLARE_CLASS(nv::CorrectorForm)
NV_PY_DECLARE_CLASS(nv::RelativeEvent)
NV_PY_DECLARE_CLASS(nv::RelativeFrame)
NV_PY_DECLARE_CLASS(nv::UCTIODMethod)
NV_PY_DECLARE_CLASS(nv::CoverageMetric)
NV_PY_DECLARE_CLASS(nv::IntegratorType)
NV_PY_DECLARE_CLASS(nv::CDMManeuverable)
NV_PY_DECLARE_CLASS(nv::CorrectionStage)
NV_PY_DECLARE_CLASS(nv::EphemerisSource)
NV_PY_DECLARE_CLASS(nv::CelestialBody)
NV_PY_DECLARE_CLASS(nv::PcSampleMotion)

// Orbit regimes and covariance types.
NV_PY_DECLARE_CLASS(nv::OrbitRegime)
NV_PY_DECLARE_CLASS(nv::CovarianceType)

// Scheduling, targeting, launch, tracklets, data and gravity.
NV_PY_DECLARE_CLASS(nv::SensorOptimizer)
NV_PY_DECLARE_CLASS(nv::TargetDirection)
NV_PY_DECLARE_CLASS(nv::DataRefreshMode)
NV_PY_DECLARE_CLASS(nv::InterceptEndgame)
NV_PY_DECLARE_CLASS(nv::TrackletModality)
NV_PY_DECLARE_CLASS(nv::UCTObservability)
NV_PY_DECLARE_CLASS(nv::ManeuverObjective)
NV_PY_DECLARE_CLASS(nv::BurnExecutionMode)
NV_PY_DECLARE_CLASS(nv::EarthGravityModel)
NV_PY_DECLARE_CLASS(nv::MeanElementTheory)

// UCT grouping options and tracklet formation.
NV_PY_DECLARE_CLASS(nv::UCTPairScoring)
NV_PY_DECLARE_CLASS(nv::UCTPairBlocking)
NV_PY_DECLARE_CLASS(nv::UCTSpanAssembly)
NV_PY_DECLARE_CLASS(nv::TrackletFormation)

// Estimation, interpolation, launch, sensor tasking and CCSDS output.
NV_PY_DECLARE_CLASS(nv::ResamplingStrategy)
NV_PY_DECLARE_CLASS(nv::InterpolationMethod)
NV_PY_DECLARE_CLASS(nv::LaunchScenarioKind)
NV_PY_DECLARE_CLASS(nv::CDMCovarianceMethod)
NV_PY_DECLARE_CLASS(nv::LaunchInterceptMode)
NV_PY_DECLARE_CLASS(nv::AssociationConfidence)
NV_PY_DECLARE_CLASS(nv::BLSTerminationReason)
NV_PY_DECLARE_CLASS(nv::VeldaObservationType)
NV_PY_DECLARE_CLASS(nv::EstimationFilterMode)
NV_PY_DECLARE_CLASS(nv::SensorTaskProvenance)
NV_PY_DECLARE_CLASS(nv::TrackletOrphanReason)
NV_PY_DECLARE_CLASS(nv::SensorDowntimeStrategy)
NV_PY_DECLARE_CLASS(nv::SensorSlotSelectionHeuristic)
NV_PY_DECLARE_CLASS(nv::OrbitDeterminationQuality)
NV_PY_DECLARE_CLASS(nv::HBRShape)

// UCT pipeline strategies, relative-orbit families and sensor task types.
NV_PY_DECLARE_CLASS(nv::UCTRefinementMethod)
NV_PY_DECLARE_CLASS(nv::UCTExpansionMethod)
NV_PY_DECLARE_CLASS(nv::AdmissibleRegionSampling)
NV_PY_DECLARE_CLASS(nv::RelativeOrbitFamily)
NV_PY_DECLARE_CLASS(nv::SensorTaskType)

// Sensor scheduling.
NV_PY_DECLARE_CLASS(nv::SDAMissionEffect)

namespace nv::py {
// The Python representation of a strategy, "TrackletFormation.regime_cascade(...)"; the
// formation configuration's representation embeds it.
std::string tracklet_formation_repr(const TrackletFormation& formation);
}  // namespace nv::py
