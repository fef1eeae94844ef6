// Covariance factorisation with eigenvalue-floor repair.
//
// Inputs: a square matrix of doubles. The repair only raises eigenvalues, so a matrix that was a
// covariance up to rounding keeps its shape; a NaN or an infinity is never repaired.
#include "estimation/filters/factorisation.hpp"

#include <algorithm>
#include <limits>

#include <Eigen/Eigenvalues>

namespace nv {

Eigen::MatrixXd symmetrize_matrix(const Eigen::MatrixXd& a) {
  Eigen::MatrixXd s(a.rows(), a.cols());
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    for (Eigen::Index j = 0; j < a.cols(); ++j) s(i, j) = (a(i, j) + a(j, i)) * 0.5;
  }
  return s;
}

std::optional<Eigen::LLT<Eigen::MatrixXd>> cholesky_with_eigen_floor(const Eigen::MatrixXd& a) {
  Eigen::MatrixXd s = symmetrize_matrix(a);
  Eigen::LLT<Eigen::MatrixXd> plain(s);
  // Eigen's pivot test lets a NaN through, so a factor is only a success when it is finite.
  if (plain.info() == Eigen::Success && plain.matrixLLT().allFinite()) return plain;
  if (!s.allFinite()) return std::nullopt;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(s);
  if (eigen.info() != Eigen::Success) return std::nullopt;
  Eigen::VectorXd lambda = eigen.eigenvalues();
  const double largest = std::max(0.0, lambda.size() > 0 ? lambda.maxCoeff() : 0.0);
  const double floor = std::max(1e-10 * largest, std::numeric_limits<double>::min());
  for (Eigen::Index i = 0; i < lambda.size(); ++i) lambda(i) = std::max(lambda(i), floor);
  const Eigen::MatrixXd& v = eigen.eigenvectors();
  Eigen::MatrixXd repaired = v * lambda.asDiagonal() * v.transpose();
  Eigen::LLT<Eigen::MatrixXd> factor(repaired);
  if (factor.info() != Eigen::Success || !factor.matrixLLT().allFinite()) return std::nullopt;
  return factor;
}

std::optional<Eigen::MatrixXd> lower_cholesky_with_eigen_floor(const Eigen::MatrixXd& a) {
  auto factor = cholesky_with_eigen_floor(a);
  if (!factor) return std::nullopt;
  Eigen::MatrixXd l = factor->matrixL();
  return l;
}

}  // namespace nv
