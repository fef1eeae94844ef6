// Option sets of scheduling, targeting, launch, tracklets, data refresh and gravity.
#pragma once

#include "enums/enum_traits.hpp"

namespace nv {

// Optimizer of the soft band of a sensor schedule.
#define NV_SENSOR_OPTIMIZER_MEMBERS(X) \
  X(Greedy, "Greedy")                  \
  X(EffectWeighted, "EffectWeighted")  \
  X(ConstraintProgramming, "ConstraintProgramming")
NV_DECLARE_ENUM(SensorOptimizer, NV_SENSOR_OPTIMIZER_MEMBERS)

// Component of relative position or velocity (chief RIC axes) that a target constrains, in the
// order the targeting system stacks its equations.
#define NV_TARGET_DIRECTION_MEMBERS(X)   \
  X(RADIAL, "radial position")           \
  X(IN_TRACK, "in-track position")       \
  X(CROSS_TRACK, "cross-track position") \
  X(RADIAL_RATE, "radial velocity")      \
  X(IN_TRACK_RATE, "in-track velocity")  \
  X(CROSS_TRACK_RATE, "cross-track velocity")
NV_DECLARE_ENUM(TargetDirection, NV_TARGET_DIRECTION_MEMBERS)

// When a stale managed data file is refreshed relative to the caller's return.
#define NV_DATA_REFRESH_MODE_MEMBERS(X) X(Background, "Background") X(Blocking, "Blocking")
NV_DECLARE_ENUM(DataRefreshMode, NV_DATA_REFRESH_MODE_MEMBERS)

// Terminal behaviour of a generated intercept (also its JSON names).
#define NV_INTERCEPT_ENDGAME_MEMBERS(X) X(KineticHit, "KineticHit") X(Rendezvous, "Rendezvous")
NV_DECLARE_ENUM(InterceptEndgame, NV_INTERCEPT_ENDGAME_MEMBERS)

// Measurement modality common to every observation of a tracklet.
#define NV_TRACKLET_MODALITY_MEMBERS(X) \
  X(OpticalAngles, "OpticalAngles")     \
  X(Radar, "Radar")                     \
  X(Bistatic, "Bistatic")               \
  X(AngleRates, "AngleRates")           \
  X(RangeOnly, "RangeOnly")             \
  X(DopplerOnly, "DopplerOnly")
NV_DECLARE_ENUM(TrackletModality, NV_TRACKLET_MODALITY_MEMBERS)

// Observability of an uncorrelated track against a sensor pass.
#define NV_UCT_OBSERVABILITY_MEMBERS(X) \
  X(Confirmed, "Confirmed")             \
  X(Possible, "Possible")               \
  X(Unavailable, "Unavailable")
NV_DECLARE_ENUM(UCTObservability, NV_UCT_OBSERVABILITY_MEMBERS)

// What a burn-schedule search makes small.
#define NV_MANEUVER_OBJECTIVE_MEMBERS(X)      \
  X(MINIMUM_BURN_COUNT, "minimum burn count") \
  X(MINIMUM_DELTA_V, "minimum \u0394v")       \
  X(MINIMUM_TIME, "minimum time")             \
  X(MAXIMUM_SUCCESS, "maximum success")
NV_DECLARE_ENUM(ManeuverObjective, NV_MANEUVER_OBJECTIVE_MEMBERS)

// Physical model used to execute a scenario maneuver.
#define NV_BURN_EXECUTION_MODE_MEMBERS(X) X(Finite, "Finite") X(Impulsive, "Impulsive")
NV_DECLARE_ENUM(BurnExecutionMode, NV_BURN_EXECUTION_MODE_MEMBERS)

// Set of spherical-harmonic coefficients and constants of the Earth.
#define NV_EARTH_GRAVITY_MODEL_MEMBERS(X) \
  X(EGM96, "EGM96")                       \
  X(EGM2008, "EGM2008")                   \
  X(WGS84, "WGS84")
NV_DECLARE_ENUM(EarthGravityModel, NV_EARTH_GRAVITY_MODEL_MEMBERS)

// Theory of the mean elements of an orbit mean-elements message; the texts are the
// MEAN_ELEMENT_THEORY tokens.
#define NV_MEAN_ELEMENT_THEORY_MEMBERS(X) X(SGP4, "SGP4") X(SGP4XP, "SGP4-XP")
NV_DECLARE_ENUM(MeanElementTheory, NV_MEAN_ELEMENT_THEORY_MEMBERS)

}  // namespace nv
