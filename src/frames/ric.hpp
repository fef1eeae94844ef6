// Rotation from the inertial frame of a reference state to its radial, in-track, cross-track
// (RIC) axes. The rows of R are R̂ = r/|r|, Ĉ = (r×v)/|r×v| and Î = Ĉ×R̂ in the state's frame,
// so v_RIC = R·v_inertial and R⁻¹ = Rᵀ. The rotation is static: no frame-rate term.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "core/error.hpp"
#include "frames/cartesian_vector.hpp"

namespace nv::frames {

using Matrix6 = Eigen::Matrix<double, 6, 6>;

// Fails (in this order of checks) without a velocity, for |r| < 1e-12 km and for
// |r×v| < 1e-12 km²/s. NaN components pass the checks and give a NaN matrix.
std::expected<Eigen::Matrix3d, Error> ric_rotation_from_inertial(const CartesianVector& position,
                                                                 const std::optional<CartesianVector>& velocity);

// diag(R, R) and its transpose diag(Rᵀ, Rᵀ), for stacked position-velocity vectors and 6x6
// covariances.
Matrix6 ric_block_diagonal(const Eigen::Matrix3d& rotation);

}  // namespace nv::frames
