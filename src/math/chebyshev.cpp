/*
 * Fits Chebyshev series by least squares and evaluates them. Both fits check lengths first, then
 * give the abscissae to decompose, which builds the design matrix, factors it by SVD and refuses a
 * deficient rank. The resulting Solver turns an ordinate column into coefficients; its factors
 * depend only on abscissae and degree, so many columns can share one.
 */
#include "math/chebyshev.hpp"

#include <cmath>
#include <cstddef>

#include <Eigen/SVD>

namespace nv::math {
namespace {

using E = ChebyshevFitError;

// The pseudo-inverse of the design matrix, kept as its factors so that every ordinate column is
// solved by the same sequence of operations.
struct Solver {
  Eigen::MatrixXd u;
  Eigen::VectorXd sigma;
  Eigen::MatrixXd v;
  double tolerance;

  Eigen::VectorXd solve(std::span<const double> ys) const {
    const Eigen::Map<const Eigen::VectorXd> y(ys.data(), static_cast<Eigen::Index>(ys.size()));
    Eigen::VectorXd projected = u.transpose() * y;
    // A singular value at or below the tolerance contributes zero instead of a huge quotient. Once
    // decompose has accepted full rank, none is left to drop.
    for (Eigen::Index k = 0; k < projected.size(); ++k)
      projected(k) = sigma(k) > tolerance ? projected(k) / sigma(k) : 0.0;
    return v * projected;
  }
};

std::expected<Solver, ChebyshevFitError> decompose(std::span<const double> xs, std::uint64_t degree) {
  const std::uint64_t n = xs.size();
  // degree + 1 would wrap for the largest degree, which no sample list can satisfy anyway.
  if (degree >= n) return std::unexpected(E::InsufficientSamples{degree, n});
  // Here n ≥ degree + 1 ≥ 1, so the matrix is never empty and has no more columns than rows.
  const auto rows = static_cast<Eigen::Index>(n);
  const auto cols = static_cast<Eigen::Index>(degree + 1);

  Eigen::MatrixXd a(rows, cols);
  for (Eigen::Index i = 0; i < rows; ++i) {
    const double x = xs[static_cast<std::size_t>(i)];
    a(i, 0) = 1.0;
    if (cols >= 2) a(i, 1) = x;
    // Each term comes from the two before it: x = 0.5 gives the row 1, 0.5, -0.5, -1.
    for (Eigen::Index k = 2; k < cols; ++k) a(i, k) = (x * 2.0) * a(i, k - 1) - a(i, k - 2);
  }

  Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& sigma = svd.singularValues();
  double sigma_max = 0.0;
  for (Eigen::Index k = 0; k < sigma.size(); ++k)
    if (sigma(k) > sigma_max) sigma_max = sigma(k);
  // The cut-off grows with the largest singular value and the sample count. For xs = {0, 0, 1} and
  // degree 2, two rows coincide, so the rank is 2 where 3 is needed.
  const double tolerance = sigma_max * static_cast<double>(n) * 0x1.0p-52;
  std::uint64_t rank = 0;
  for (Eigen::Index k = 0; k < sigma.size(); ++k)
    if (sigma(k) > tolerance) ++rank;
  if (rank < degree + 1) return std::unexpected(E::RankDeficient{degree, rank});
  return Solver{svd.matrixU(), sigma, svd.matrixV(), tolerance};
}

}  // namespace

std::expected<Eigen::MatrixXd, ChebyshevFitError> fit_chebyshev_columns(std::span<const double> xs,
                                                                        std::span<const std::vector<double>> columns,
                                                                        std::uint64_t degree) {
  // The product in solve needs as many ordinates as u has rows, so lengths are settled before it
  // runs.
  for (const auto& column : columns)
    if (column.size() != xs.size()) return std::unexpected(E::LengthMismatch{xs.size(), column.size()});
  auto solver = decompose(xs, degree);
  if (!solver) return std::unexpected(solver.error());
  Eigen::MatrixXd coefficients(static_cast<Eigen::Index>(degree + 1), static_cast<Eigen::Index>(columns.size()));
  for (std::size_t j = 0; j < columns.size(); ++j)
    coefficients.col(static_cast<Eigen::Index>(j)) = solver->solve(columns[j]);
  return coefficients;
}

std::expected<std::vector<double>, ChebyshevFitError> fit_chebyshev(std::span<const double> xs,
                                                                    std::span<const double> ys, std::uint64_t degree) {
  if (ys.size() != xs.size()) return std::unexpected(E::LengthMismatch{xs.size(), ys.size()});
  auto solver = decompose(xs, degree);
  if (!solver) return std::unexpected(solver.error());
  const Eigen::VectorXd c = solver->solve(ys);
  return std::vector<double>(c.data(), c.data() + c.size());
}

double eval_chebyshev(std::span<const double> coefficients, double x) {
  const std::size_t n = coefficients.size();
  if (n == 0) return 0.0;
  if (n == 1) return coefficients[0];
  double b1 = 0.0;
  double b2 = 0.0;
  // Runs from the highest coefficient down to k = 1; c₀ is added after the loop, with x in place
  // of 2x. For {1, 2, 3} at x = 0.5, b1 becomes 3, then 5, and the result is 2.5 + 1 - 3 = 0.5.
  for (std::size_t k = n - 1; k >= 1; --k) {
    const double b = ((x + x) * b1 + coefficients[k]) - b2;
    b2 = b1;
    b1 = b;
  }
  return (x * b1 + coefficients[0]) - b2;
}

}  // namespace nv::math
