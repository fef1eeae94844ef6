// Four-point barycentric interpolation: the weights depend only on the nodes, so they are
// computed once per node set and each further evaluation costs four divisions and one
// normalisation. Coincident nodes give infinite weights; nothing is reported.
#pragma once

#include <array>

namespace nv::math {

using Quad = std::array<double, 4>;

// wᵢ = 1 / ∏ⱼ≠ᵢ (xᵢ − xⱼ)
Quad get_4pt_barycentric_weights(const Quad& xs);
// The Lagrange coefficients at x; exactly the unit tuple when x equals a node (first match wins).
Quad get_4pt_barycentric_coefficients(double x, const Quad& xs, const Quad& weights);
// Σ cᵢ·yᵢ, left to right.
double apply_4pt_coefficients(const Quad& coeffs, const Quad& ys);

}  // namespace nv::math
