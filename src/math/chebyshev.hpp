// Least-squares Chebyshev series of the first kind, f(x) = Σ cₖ Tₖ(x), and their evaluation.
// The abscissae are used as given: mapping a physical interval onto [−1, 1], where the basis is
// well conditioned, is the caller's task.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "math/chebyshev_fit_error.hpp"

namespace nv::math {

// One series per ordinate column from a single decomposition of the design matrix: row k of
// column j is cₖ of series j. Each column comes out bit for bit as fit_chebyshev gives it alone.
// Errors, in this order: a column whose length differs from the abscissae, fewer samples than
// degree + 1, a numerical rank below degree + 1.
std::expected<Eigen::MatrixXd, ChebyshevFitError> fit_chebyshev_columns(std::span<const double> xs,
                                                                        std::span<const std::vector<double>> columns,
                                                                        std::uint64_t degree);
std::expected<std::vector<double>, ChebyshevFitError> fit_chebyshev(std::span<const double> xs,
                                                                    std::span<const double> ys, std::uint64_t degree);

// Clenshaw's recurrence; 0 for no coefficients. x is extrapolated outside [−1, 1], never clamped.
double eval_chebyshev(std::span<const double> coefficients, double x);

}  // namespace nv::math
