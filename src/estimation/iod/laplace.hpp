// Laplace's angles-only method: the line of sight and the site position differentiated at the
// middle epoch by three-point Lagrange interpolation, an 8th-order polynomial in the geocentric
// distance of the middle position, and the slant range and its rate from determinant relations.
#pragma once

#include <array>
#include <expected>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "estimation/iod/iod_common.hpp"
#include "estimation/observation/observation.hpp"

namespace nv {

struct LaplaceIOD {
  std::array<Observation, 3> observations;
  double mu = 0.0;

  // The state at the middle sample's epoch (labelled TEME). The samples need not be in time
  // order; the lowest root of the range polynomial in [6400, 200000] km is taken.
  static std::expected<CartesianState, Error> solve(const IodAngleSample& s1, const IodAngleSample& s2,
                                                    const IodAngleSample& s3, double mu);
};

}  // namespace nv
