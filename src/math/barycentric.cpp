/*
 * Interpolates through four samples in three steps: weights from the nodes, coefficients at x,
 * then a weighted sum of the ordinates.
 */
#include "math/barycentric.hpp"

namespace nv::math {

Quad get_4pt_barycentric_weights(const Quad& xs) {
  const auto [x0, x1, x2, x3] = xs;
  return {1.0 / ((x0 - x1) * (x0 - x2) * (x0 - x3)), 1.0 / ((x1 - x0) * (x1 - x2) * (x1 - x3)),
          1.0 / ((x2 - x1) * (x2 - x0) * (x2 - x3)), 1.0 / ((x3 - x0) * (x3 - x1) * (x3 - x2))};
}

Quad get_4pt_barycentric_coefficients(double x, const Quad& xs, const Quad& weights) {
  for (int i = 0; i < 4; ++i) {
    // At a node x - xs[i] is zero, and the division below would give infinity, then NaN.
    if (x == xs[i]) {
      Quad unit{0.0, 0.0, 0.0, 0.0};
      unit[i] = 1.0;
      return unit;
    }
  }
  Quad t;
  for (int i = 0; i < 4; ++i) t[i] = weights[i] / (x - xs[i]);
  // Dividing by the sum cancels a common scale in the weights and makes the coefficients add up to
  // 1, up to rounding.
  const double sum = ((t[0] + t[1]) + t[2]) + t[3];
  return {t[0] / sum, t[1] / sum, t[2] / sum, t[3] / sum};
}

double apply_4pt_coefficients(const Quad& coeffs, const Quad& ys) {
  return ((coeffs[0] * ys[0] + coeffs[1] * ys[1]) + coeffs[2] * ys[2]) + coeffs[3] * ys[3];
}

}  // namespace nv::math
