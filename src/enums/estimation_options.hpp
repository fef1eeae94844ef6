// Option sets of estimation, interpolation, launch, sensor tasking and CCSDS output.
#pragma once

#include <string_view>

#include "enums/enum_traits.hpp"

namespace nv {

// How a particle filter redraws an equally weighted cloud.
#define NV_RESAMPLING_STRATEGY_MEMBERS(X) X(Systematic, "Systematic") X(Multinomial, "Multinomial")
NV_DECLARE_ENUM(ResamplingStrategy, NV_RESAMPLING_STRATEGY_MEMBERS)

// INTERPOLATION keyword of an orbit ephemeris message segment.
#define NV_INTERPOLATION_METHOD_MEMBERS(X) \
  X(Linear, "LINEAR")                      \
  X(Lagrange, "LAGRANGE")                  \
  X(Hermite, "HERMITE")
NV_DECLARE_ENUM(InterpolationMethod, NV_INTERPOLATION_METHOD_MEMBERS)

// Family of a simulated launch-intercept truth scenario.
#define NV_LAUNCH_SCENARIO_KIND_MEMBERS(X) \
  X(CoOrbital, "CoOrbital")                \
  X(HighVelocity, "HighVelocity")          \
  X(NewLaunch, "NewLaunch")
NV_DECLARE_ENUM(LaunchScenarioKind, NV_LAUNCH_SCENARIO_KIND_MEMBERS)

// COVARIANCE_METHOD keyword of a conjunction data message.
#define NV_CDM_COVARIANCE_METHOD_MEMBERS(X) X(Calculated, "CALCULATED") X(Default, "DEFAULT")
NV_DECLARE_ENUM(CDMCovarianceMethod, NV_CDM_COVARIANCE_METHOD_MEMBERS)

// Intercept geometry an at-risk launch screen evaluates.
#define NV_LAUNCH_INTERCEPT_MODE_MEMBERS(X) X(DirectAscent, "DirectAscent") X(CoOrbital, "CoOrbital")
NV_DECLARE_ENUM(LaunchInterceptMode, NV_LAUNCH_INTERCEPT_MODE_MEMBERS)

// Confidence of an observation-to-object association, best first (lower code = better).
#define NV_ASSOCIATION_CONFIDENCE_MEMBERS(X) X(High, "High") X(Medium, "Medium") X(Low, "Low")
NV_DECLARE_ENUM(AssociationConfidence, NV_ASSOCIATION_CONFIDENCE_MEMBERS)

// Why a batch least-squares solve stopped.
#define NV_BLS_TERMINATION_REASON_MEMBERS(X) \
  X(Converged, "Converged")                  \
  X(DampingExhausted, "DampingExhausted")    \
  X(IterationLimit, "IterationLimit")        \
  X(Stalled, "Stalled")
NV_DECLARE_ENUM(BLSTerminationReason, NV_BLS_TERMINATION_REASON_MEMBERS)

// Sensor modality of a VELDA observation record.
#define NV_VELDA_OBSERVATION_TYPE_MEMBERS(X) \
  X(Optical, "Optical")                      \
  X(Radar, "Radar")                          \
  X(Doa, "Doa")                              \
  X(Rf, "Rf")
NV_DECLARE_ENUM(VeldaObservationType, NV_VELDA_OBSERVATION_TYPE_MEMBERS)

// The lower-case token that names the modality in JSON payloads and VELDA record dictionaries.
constexpr std::string_view velda_observation_token(VeldaObservationType type) {
  constexpr std::string_view tokens[] = {"optical", "radar", "doa", "rf"};
  return tokens[enum_code(type)];
}

// Operating mode of the adaptive orbit estimator.
#define NV_ESTIMATION_FILTER_MODE_MEMBERS(X) \
  X(Nominal, "Nominal")                      \
  X(Recovering, "Recovering")                \
  X(Failing, "Failing")
NV_DECLARE_ENUM(EstimationFilterMode, NV_ESTIMATION_FILTER_MODE_MEMBERS)

// Why a scheduled task is on the timeline.
#define NV_SENSOR_TASK_PROVENANCE_MEMBERS(X) X(Goal, "Goal") X(Backfill, "Backfill")
NV_DECLARE_ENUM(SensorTaskProvenance, NV_SENSOR_TASK_PROVENANCE_MEMBERS)

// Which filter of tracklet formation left an observation out of every arc.
#define NV_TRACKLET_ORPHAN_REASON_MEMBERS(X)          \
  X(UnsupportedMeasurement, "UnsupportedMeasurement") \
  X(ConflictingDelivery, "ConflictingDelivery")       \
  X(ArcBelowMinimum, "ArcBelowMinimum")               \
  X(Unsegmented, "Unsegmented")
NV_DECLARE_ENUM(TrackletOrphanReason, NV_TRACKLET_ORPHAN_REASON_MEMBERS)

// Whether the outcome depends on neighbouring observations (so the orphan belongs in the next
// formation batch) rather than on the record alone.
constexpr bool is_retryable(TrackletOrphanReason reason) {
  return enum_code(reason) >= enum_code(TrackletOrphanReason::ArcBelowMinimum);
}

// How backfill fills sensor time left idle after all demand is placed.
#define NV_SENSOR_DOWNTIME_STRATEGY_MEMBERS(X)        \
  X(RedundantCollection, "RedundantCollection")       \
  X(UntaskedObjectCoverage, "UntaskedObjectCoverage") \
  X(Hybrid, "Hybrid")
NV_DECLARE_ENUM(SensorDowntimeStrategy, NV_SENSOR_DOWNTIME_STRATEGY_MEMBERS)

// How the scheduler commits a task feasible in several access slots to one slot.
#define NV_SENSOR_SLOT_SELECTION_HEURISTIC_MEMBERS(X) \
  X(EarliestFeasible, "EarliestFeasible")             \
  X(MinimumSlew, "MinimumSlew")
NV_DECLARE_ENUM(SensorSlotSelectionHeuristic, NV_SENSOR_SLOT_SELECTION_HEURISTIC_MEMBERS)

// Quality class of an orbit-determination solution, best first (lower code = better).
#define NV_ORBIT_DETERMINATION_QUALITY_MEMBERS(X) X(High, "High") X(Medium, "Medium") X(Low, "Low")
NV_DECLARE_ENUM(OrbitDeterminationQuality, NV_ORBIT_DETERMINATION_QUALITY_MEMBERS)

// The published grade of a best-first scale: larger means more confidence or better quality.
template <class E>
requires std::same_as<E, AssociationConfidence> || std::same_as<E, OrbitDeterminationQuality>
constexpr int grade_value(E grade) { return 2 - enum_code(grade); }

// Hard-body region over which the encounter-plane Gaussian is integrated.
#define NV_HBR_SHAPE_MEMBERS(X) \
  X(Circle, "Circle")           \
  X(Square, "Square")           \
  X(SquareEquivalentArea, "SquareEquivalentArea")
NV_DECLARE_ENUM(HBRShape, NV_HBR_SHAPE_MEMBERS)

}  // namespace nv
