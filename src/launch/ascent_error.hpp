// The error of an ascent flight: an azimuth outside the corridor, a vehicle that cannot lift off,
// bad kick, cutoff, coast or pitch-table inputs, a liftoff state that cannot be built, or a
// flight too long to integrate at the chosen step.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "core/error_variant.hpp"

namespace nv {

namespace detail {
struct AscentErrorCases {
  // "launch azimuth {} rad is outside the site range-safety corridor", the azimuth as passed.
  struct AzimuthOutsideCorridor {
    double azimuth;
  };
  struct LiftoffThrustToWeight {
    double ratio;
  };
  struct InvalidKickAngle {
    double kick_angle;
  };
  struct InvalidKickThreshold {
    double threshold;
  };
  struct InvalidCutoff {
    double cutoff;
  };
  struct InvalidCoastDuration {
    double duration;
  };
  struct CoastCountMismatch {
    std::size_t expected;
    std::size_t got;
  };
  struct InvalidPitchTable {
    std::string message;
  };
  struct LiftoffState {
    std::string message;
  };
  // A flight whose span needs more integration steps than a flight may take.
  struct TooManySteps {
    double span_seconds;
    double steps;
    double step_seconds;
    std::size_t limit;
  };

  using Variant =
      std::variant<AzimuthOutsideCorridor, LiftoffThrustToWeight, InvalidKickAngle, InvalidKickThreshold, InvalidCutoff,
                   InvalidCoastDuration, CoastCountMismatch, InvalidPitchTable, LiftoffState, TooManySteps>;
};
}  // namespace detail

struct AscentError : ErrorVariant<detail::AscentErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string to_string() const;
};

// Ascent inputs out of their domain.
inline Error::Kind error_kind(const AscentError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
