// Gauss-Legendre quadrature on [−1, 1]: the N nodes are the roots of the Legendre polynomial P_N,
// found by Newton's method from Chebyshev-like starting values, and each weight follows from the
// derivative at its root. Exact for polynomials up to degree 2N − 1. Callers build a rule once
// (a function-local static) and scale it to their interval.
#pragma once

#include <array>
#include <cmath>

#include "core/constants.hpp"

namespace nv {

template <int N>
struct GaussLegendreRule {
  std::array<double, N> nodes{};
  std::array<double, N> weights{};
};

template <int N>
GaussLegendreRule<N> make_gauss_legendre_rule() {
  static_assert(N >= 2);
  GaussLegendreRule<N> g;
  for (int i = 0; i < N; ++i) {
    double x = std::cos(constants::PI * (i + 0.75) / (N + 0.5));
    double derivative = 1.0;
    for (int iteration = 0; iteration < 100; ++iteration) {
      double p0 = 1.0;
      double p1 = x;
      for (int k = 2; k <= N; ++k) {
        const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      derivative = N * (x * p1 - p0) / (x * x - 1.0);
      const double dx = p1 / derivative;
      x -= dx;
      if (std::abs(dx) < 1e-16) break;
    }
    g.nodes[i] = x;
    g.weights[i] = 2.0 / ((1.0 - x * x) * derivative * derivative);
  }
  return g;
}

}  // namespace nv
