// Conic (two-body) motion of a position and velocity over an interval, for elliptic, parabolic
// and hyperbolic orbits alike: Newton's method on the universal anomaly χ with the Stumpff
// functions, then the Lagrange coefficients f, g, ḟ, ġ. No perturbation, no frame change.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/error.hpp"
#include "elements/keplerian.hpp"

namespace nv {

// r₀ [km], v₀ [km/s], iteration limit, Δt [s] (negative goes backwards), μ [km³/s²].
// Δt = 0 returns the input unchanged whatever the limit.
std::expected<PositionVelocity, Error> propagate_two_body_universal(const CartesianVector& r0,
                                                                    const CartesianVector& v0,
                                                                    std::uint64_t max_iterations, double dt, double mu);

}  // namespace nv
