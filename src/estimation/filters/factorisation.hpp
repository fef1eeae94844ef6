// The factorisation and symmetrisation every covariance of the filters, the smoothers and the
// covariance propagation goes through. Rounding leaves those matrices slightly asymmetric or
// slightly indefinite; the factorisation repairs that by flooring the eigenvalues instead of
// failing.
#pragma once

#include <optional>

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace nv {

// (A + Aᵀ)/2, entry by entry as (a_ij + a_ji)·0.5.
Eigen::MatrixXd symmetrize_matrix(const Eigen::MatrixXd& a);

// A ≈ L Lᵀ: the plain Cholesky factor of the symmetrised A when it exists; otherwise, unless an
// entry is not finite, the factor of V diag(max(λᵢ, floor)) Vᵀ with floor = max(1e-10·λmax,
// the smallest normal double); nothing when even that fails. The factor also solves systems.
std::optional<Eigen::LLT<Eigen::MatrixXd>> cholesky_with_eigen_floor(const Eigen::MatrixXd& a);

// The lower-triangular factor of cholesky_with_eigen_floor as a matrix (strict upper part zero).
std::optional<Eigen::MatrixXd> lower_cholesky_with_eigen_floor(const Eigen::MatrixXd& a);

}  // namespace nv
