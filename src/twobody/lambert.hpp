// Single-revolution Lambert transfers by the universal variable: the velocities that carry a
// body from one position to another in a given time under two-body motion. Launch analysis,
// relative-motion planning and uncorrelated-track work build transfer legs on the core and act
// on its failure kind; the Python class reads the message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "core/reference_data_error.hpp"
#include "elements/cartesian_state.hpp"
#include "frames/cartesian_vector.hpp"
#include "math/kepler.hpp"

namespace nv {

// The problem: only the positions and epochs of the two states are read, in the axes they are
// given (one inertial frame; frames are neither compared nor converted).
struct LambertIOD {
  CartesianState state_1;
  CartesianState state_2;
  double mu = 0.0;  // km³/s²
  std::uint64_t max_iterations = 100;
  bool prograde = true;
};

// Velocities at the departure and arrival positions [km/s], in the axes of the positions.
struct LambertSolution {
  CartesianVector v1;
  CartesianVector v2;
};

namespace detail {
struct LambertFailureCases {
  struct NonPositiveTimeOfFlight {};
  struct NonPositiveMu {};
  struct ZeroPosition {};
  struct DegenerateTransferAngle {};
  struct NoSingleRevolutionSolution {};
  struct NotConverged {
    std::uint64_t iterations;
  };
  struct NegativeY {};
  struct DegenerateG {};
  // The arrival epoch's time system differs and its tables could not be had.
  struct EpochConversion {
    ReferenceDataError error;
  };
  using Variant = std::variant<NonPositiveTimeOfFlight, NonPositiveMu, ZeroPosition, DegenerateTransferAngle,
                               NoSingleRevolutionSolution, NotConverged, NegativeY, DegenerateG, EpochConversion>;
};
}  // namespace detail

struct LambertFailure : ErrorVariant<detail::LambertFailureCases> {
  using ErrorVariant::ErrorVariant;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  std::string to_string() const;
};

// Velocities (v1, v2) or the first failure met; pure and allocation-free on success.
std::expected<std::pair<CartesianVector, CartesianVector>, LambertFailure> lambert_universal_variable(
    const LambertIOD& problem);

std::expected<LambertSolution, LambertFailure> solve_lambert(const LambertIOD& problem);

// The `prograde` flag that makes the transfer from `r1` to `r2` run in the sense of an orbit's
// angular momentum h = r × v [any scale]. The flag is defined about +Z, so for an orbit inclined
// beyond 90° (h towards −Z, every sun-synchronous orbit among them) a "prograde" transfer runs
// against the orbit's own motion; near 90° the sign of Z says nothing at all. A zero or NaN h
// asks for the short way.
bool prograde_along(const CartesianVector& r1, const CartesianVector& r2, const CartesianVector& angular_momentum);

// Every Lambert failure, non-convergence included, reaches callers as a geometry the solver
// cannot serve: the transfer's callers retry with other inputs.
inline Error::Kind error_kind(const LambertFailure&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
