// The errors of launch analysis: vehicle checks, scenario generation, the injection-envelope
// sweep and the guided-ascent shooting solve. Each variant has one display text, its message;
// at the Python boundary every one becomes ValueError with that text. Numbers print in the
// shortest text that reads back ("0", "NaN", "-inf", never an exponent).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "launch/ascent_error.hpp"
#include "launch/insertion_error.hpp"

namespace nv {

namespace detail {
struct LaunchVehicleErrorCases {
  // "stage dry mass {} kg is not finite and strictly positive"
  struct StageDryMass {
    double mass_kg;
  };
  // "tank propellant mass {} kg is not finite and non-negative"
  struct TankPropellantMass {
    double mass_kg;
  };
  // "thruster specific impulse {} s is not finite and strictly positive"
  struct ThrusterSpecificImpulse {
    double specific_impulse;
  };
  // "thruster thrust {} N is not finite and strictly positive"
  struct ThrusterThrust {
    double thrust_newtons;
  };
  struct NoStage {};
  // "payload mass {} kg is not finite and non-negative"
  struct PayloadMass {
    double mass_kg;
  };

  using Variant =
      std::variant<StageDryMass, TankPropellantMass, ThrusterSpecificImpulse, ThrusterThrust, NoStage, PayloadMass>;
};
}  // namespace detail

// The mass and engine checks of a launch stage and a launch vehicle.
struct LaunchVehicleError : ErrorVariant<detail::LaunchVehicleErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string to_string() const;
};

namespace detail {
struct AscentSolveErrorCases {
  struct InclinationBelowLatitude {
    double target_inclination;
    double site_latitude;
  };
  // Above the retrograde ceiling π − latitude.
  struct InclinationAboveCeiling {
    double target_inclination;
    double site_latitude;
  };
  struct AzimuthOutsideCorridor {
    double azimuth;
    double corridor_min;
    double corridor_max;
  };
  struct InjectionSpeedOverBudget {
    double target_speed;
    double best_speed;
  };
  struct CorrectorNotConverged {
    std::size_t iterations;
    double residual_norm;
  };
  struct Ascent {
    AscentError error;
  };

  using Variant = std::variant<InclinationBelowLatitude, InclinationAboveCeiling, AzimuthOutsideCorridor,
                               InjectionSpeedOverBudget, CorrectorNotConverged, Ascent>;
};
}  // namespace detail

// The shooting solve of a guided ascent onto a target orbit. Angles in rad, speeds in km/s.
struct AscentSolveError : ErrorVariant<detail::AscentSolveErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string to_string() const;
};

namespace detail {
struct LaunchScenarioErrorCases {
  struct NoCrossing {};
  struct CoOrbitalAscent {
    AscentError error;
  };
  struct NoLambertSeed {};
  // `cause`: why the last trial flight failed, when one did (empty otherwise).
  struct CorrectionNotConverged {
    std::string cause;
    bool trial_in_ground = false;  // the last trial flight met the ground
  };
  struct TruthArcPropagation {
    std::string message;
  };
  // `cause`: why sampled nominal ascents failed, when some did (empty otherwise).
  struct NoAlignedEpoch {
    std::string cause;
  };
  struct GuidedAscent {
    AscentSolveError error;
  };
  struct Insertion {
    InsertionError error;
  };
  struct EndgameUnsupported {};
  // A span the caller chose beyond what a scenario takes on; the message names the argument.
  struct SpanBeyondLimit {
    std::string message;
  };
  // The search found crossings, but every arc to them passes through the Earth.
  struct ArcsThroughEarth {
    std::uint64_t arcs;
  };
  using ArcBelowSurface = detail::ArcBelowSurface;
  // The pad of a direct ascent could not be placed in TEME at the launch epoch; `detail` says why.
  struct SitePlacement {
    std::string detail;
  };

  using Variant = std::variant<NoCrossing, CoOrbitalAscent, NoLambertSeed, CorrectionNotConverged, TruthArcPropagation,
                               NoAlignedEpoch, GuidedAscent, Insertion, EndgameUnsupported, SpanBeyondLimit,
                               ArcsThroughEarth, ArcBelowSurface, SitePlacement>;
};
}  // namespace detail

// Generation of intercept and new-launch (insertion) scenarios.
struct LaunchScenarioError : ErrorVariant<detail::LaunchScenarioErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string to_string() const;
};

namespace detail {
struct InjectionSweepErrorCases {
  struct InvalidConfig {
    std::string message;
  };
  struct Ascent {
    AscentError error;
  };
  // Every grid point was suborbital or non-elliptic.
  struct NoAdmissibleOrbit {
    std::size_t grid_points;
  };

  using Variant = std::variant<InvalidConfig, Ascent, NoAdmissibleOrbit>;
};
}  // namespace detail

// The injection-envelope sweep over azimuth, kick angle and energy allocation.
struct InjectionSweepError : ErrorVariant<detail::InjectionSweepErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string to_string() const;
};

// A vehicle description out of its domain.
inline Error::Kind error_kind(const LaunchVehicleError&) { return Error::Kind::InvalidArgument; }
// A corrector that did not converge is a failure of the solve; an ascent error keeps its case;
// an unreachable plane or speed is the request's.
inline Error::Kind error_kind(const AscentSolveError& error) {
  if (std::holds_alternative<AscentSolveError::CorrectorNotConverged>(error.value)) return Error::Kind::Failure;
  if (const auto* inner = std::get_if<AscentSolveError::Ascent>(&error.value)) return error_kind(inner->error);
  return Error::Kind::InvalidArgument;
}
// A correction that did not converge and a failed truth arc are failures of the generation; the
// nested errors keep their case; the rest are requests the scenario cannot serve.
inline Error::Kind error_kind(const LaunchScenarioError& error) {
  if (std::holds_alternative<LaunchScenarioError::CorrectionNotConverged>(error.value) ||
      std::holds_alternative<LaunchScenarioError::TruthArcPropagation>(error.value))
    return Error::Kind::Failure;
  if (const auto* inner = std::get_if<LaunchScenarioError::CoOrbitalAscent>(&error.value))
    return error_kind(inner->error);
  if (const auto* inner = std::get_if<LaunchScenarioError::GuidedAscent>(&error.value)) return error_kind(inner->error);
  if (const auto* inner = std::get_if<LaunchScenarioError::Insertion>(&error.value)) return error_kind(inner->error);
  return Error::Kind::InvalidArgument;
}
// An ascent error keeps its case; a bad configuration or an empty envelope is the request's.
inline Error::Kind error_kind(const InjectionSweepError& error) {
  if (const auto* inner = std::get_if<InjectionSweepError::Ascent>(&error.value)) return error_kind(inner->error);
  return Error::Kind::InvalidArgument;
}

}  // namespace nv
