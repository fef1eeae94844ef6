/*
 * Fits a line by accumulating four sums in one pass and solving the normal equations; the pair
 * overload unpacks into two arrays and delegates, so both give the same result.
 */
#include "math/straight_line_fit.hpp"

#include <cmath>
#include <tuple>
#include <vector>

namespace nv::math {

std::optional<StraightLine> fit_straight_line(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = x.size();
  if (n < 2 || y.size() != n) return std::nullopt;
  double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sx += x[i];
    sy += y[i];
    sxy += x[i] * y[i];
    sxx += x[i] * x[i];
  }
  const double count = static_cast<double>(n);
  // Zero when all x are equal. For (0,1), (1,3), (2,5): D = 3·5 − 3² = 6, slope = (3·13 − 3·9)/6 =
  // 2, intercept = (9 − 3·2)/3 = 1.
  const double d = count * sxx - sx * sx;
  // Only a determinant known to be tiny refuses; NaN passes through to a NaN line.
  if (std::abs(d) < 1e-18) return std::nullopt;
  const double slope = (count * sxy - sx * sy) / d;
  return StraightLine{(sy - sx * slope) / count, slope};
}

std::optional<StraightLine> fit_straight_line(std::span<const std::pair<double, double>> samples) {
  if (samples.size() < 2) return std::nullopt;
  std::vector<double> x(samples.size()), y(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) std::tie(x[i], y[i]) = samples[i];
  return fit_straight_line(std::span<const double>(x), std::span<const double>(y));
}

}  // namespace nv::math
