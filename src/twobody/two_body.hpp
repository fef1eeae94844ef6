// Conic (two-body) motion of a position and velocity over an interval, for elliptic, parabolic
// and hyperbolic orbits alike: Newton's method on the universal anomaly χ with the Stumpff
// functions, then the Lagrange coefficients f, g, ḟ, ġ. No perturbation, no frame change.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/keplerian.hpp"

namespace nv {

// r₀ [km], v₀ [km/s], iteration limit, Δt [s] (negative goes backwards), μ [km³/s²].
// Δt = 0 returns the input unchanged whatever the limit.
std::expected<PositionVelocity, Error> propagate_two_body_universal(const CartesianVector& r0,
                                                                    const CartesianVector& v0,
                                                                    std::uint64_t max_iterations, double dt, double mu);

// The state moved by Δt [s]: position and velocity by `propagate_two_body_universal`, the epoch
// by the same span in its own time system, the frame kept, no acceleration. Refuses a state
// without velocity, a μ that is not finite and positive, and a Δt that is not finite or that
// takes the epoch past the largest or smallest representable epoch, where it would saturate and
// the state computed for Δt would not be the state of the epoch returned.
std::expected<CartesianState, Error> propagate_two_body_state(const CartesianState& state, double dt, double mu,
                                                              std::uint64_t max_iterations);

}  // namespace nv
