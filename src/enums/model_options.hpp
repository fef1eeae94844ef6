// Option sets of models, messages, reports and plans.
#pragma once

#include "enums/enum_traits.hpp"

namespace nv {

// Atmospheric density model of the drag acceleration.
#define NV_DRAG_MODEL_MEMBERS(X)          \
  X(Ballistic, "Ballistic")               \
  X(Exponential, "Exponential")           \
  X(HarrisPriester, "HarrisPriester")     \
  X(NRLMSISE00, "NRLMSISE00")             \
  X(JacchiaRoberts71, "JacchiaRoberts71") \
  X(JacchiaBowman2008, "JacchiaBowman2008")
NV_DECLARE_ENUM(DragModel, NV_DRAG_MODEL_MEMBERS)

// Encoding of a written orbit ephemeris message.
#define NV_OEM_FORMAT_MEMBERS(X) X(KVN, "KVN") X(XML, "XML")
NV_DECLARE_ENUM(OEMFormat, NV_OEM_FORMAT_MEMBERS)

// Why one committed observation counted toward one mission effect.
#define NV_CREDIT_KIND_MEMBERS(X) \
  X(Dedicated, "Dedicated")       \
  X(Contributing, "Contributing") \
  X(Collateral, "Collateral")     \
  X(Opportunistic, "Opportunistic")
NV_DECLARE_ENUM(CreditKind, NV_CREDIT_KIND_MEMBERS)

// Physical-validity verdict on an uncorrelated track.
#define NV_UCT_VALIDITY_MEMBERS(X)        \
  X(LikelyReal, "LikelyReal")             \
  X(PossibleCrossTag, "PossibleCrossTag") \
  X(PossibleManeuver, "PossibleManeuver") \
  X(Inconclusive, "Inconclusive")
NV_DECLARE_ENUM(UCTValidity, NV_UCT_VALIDITY_MEMBERS)

// Classification level of products; the code grows with sensitivity.
#define NV_CLASSIFICATION_MEMBERS(X) \
  X(Unclassified, "Unclassified")    \
  X(Confidential, "Confidential")    \
  X(Secret, "Secret")
NV_DECLARE_ENUM(Classification, NV_CLASSIFICATION_MEMBERS)

// How the Gauss-Jackson corrector feeds its acceleration history.
#define NV_CORRECTOR_FORM_MEMBERS(X) X(Pec, "Pec") X(Pece, "Pece")
NV_DECLARE_ENUM(CorrectorForm, NV_CORRECTOR_FORM_MEMBERS)

// Closed-form event of chief-relative motion.
#define NV_RELATIVE_EVENT_MEMBERS(X) \
  X(TANGENT, "relative tangent")     \
  X(NODE, "relative node")
NV_DECLARE_ENUM(RelativeEvent, NV_RELATIVE_EVENT_MEMBERS)

// Frame of a relative state in proximity and close-approach reports.
#define NV_RELATIVE_FRAME_MEMBERS(X) X(Rotating, "Rotating") X(Inertial, "Inertial")
NV_DECLARE_ENUM(RelativeFrame, NV_RELATIVE_FRAME_MEMBERS)

// Initial-orbit-determination dispatch of the UCT pipeline.
#define NV_UCT_IOD_METHOD_MEMBERS(X) \
  X(Auto, "Auto")                    \
  X(Gauss, "Gauss")                  \
  X(Lambert, "Lambert")              \
  X(HerrickGibbs, "HerrickGibbs")    \
  X(Laplace, "Laplace")              \
  X(DoubleR, "DoubleR")              \
  X(Gooding, "Gooding")              \
  X(MultiRevGauss, "MultiRevGauss")  \
  X(KarimiMortari, "KarimiMortari")  \
  X(ARSeed, "ARSeed")
NV_DECLARE_ENUM(UCTIODMethod, NV_UCT_IOD_METHOD_MEMBERS)

// Number scored at each candidate location of a coverage grid.
#define NV_COVERAGE_METRIC_MEMBERS(X)                   \
  X(UniqueSatellitesCovered, "UniqueSatellitesCovered") \
  X(PassCount, "PassCount")                             \
  X(TotalAccessTime, "TotalAccessTime")                 \
  X(MultiSensorCoverage, "MultiSensorCoverage")         \
  X(UniqueThenAccessTime, "UniqueThenAccessTime")       \
  X(TotalVisibilitiesThenAccessTime, "TotalVisibilitiesThenAccessTime")
NV_DECLARE_ENUM(CoverageMetric, NV_COVERAGE_METRIC_MEMBERS)

// Integrator of the numerical propagator.
#define NV_INTEGRATOR_TYPE_MEMBERS(X)   \
  X(RungeKutta4, "RungeKutta4")         \
  X(DormandPrince54, "DormandPrince54") \
  X(GaussJackson8, "GaussJackson8")
NV_DECLARE_ENUM(IntegratorType, NV_INTEGRATOR_TYPE_MEMBERS)

// MANEUVERABLE keyword of a conjunction data message; the texts are the keyword values.
#define NV_CDM_MANEUVERABLE_MEMBERS(X) \
  X(Yes, "YES")                        \
  X(No, "NO")                          \
  X(NotApplicable, "N/A")
NV_DECLARE_ENUM(CDMManeuverable, NV_CDM_MANEUVERABLE_MEMBERS)

// Which correction stage produced a maneuver plan.
#define NV_CORRECTION_STAGE_MEMBERS(X) \
  X(IMPULSIVE, "impulsive")            \
  X(FINITE, "finite-burn")
NV_DECLARE_ENUM(CorrectionStage, NV_CORRECTION_STAGE_MEMBERS)

// How Sun and Moon positions are evaluated.
#define NV_EPHEMERIS_SOURCE_MEMBERS(X) X(Analytical, "Analytical") X(Horizons, "Horizons")
NV_DECLARE_ENUM(EphemerisSource, NV_EPHEMERIS_SOURCE_MEMBERS)

// A body whose position and gravity the force models know: the Earth is the inertial origin.
#define NV_CELESTIAL_BODY_MEMBERS(X) X(Earth, "Earth") X(Sun, "Sun") X(Moon, "Moon")
NV_DECLARE_ENUM(CelestialBody, NV_CELESTIAL_BODY_MEMBERS)

// How the Monte Carlo collision-probability estimator moves each sampled pair.
#define NV_PC_SAMPLE_MOTION_MEMBERS(X) \
  X(LinearRelative, "LinearRelative")  \
  X(TwoBody, "TwoBody")
NV_DECLARE_ENUM(PcSampleMotion, NV_PC_SAMPLE_MOTION_MEMBERS)

}  // namespace nv
