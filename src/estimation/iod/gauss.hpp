// Gauss's angles-only method: the state at the middle of three angle samples, by a damped
// fixed point of the Lagrange ratios with truncated f and g series, a refinement with exact f
// and g adopted only when it settles, and a check that the result reproduces the outer lines
// of sight. Gooding, Double-R and Karimi-Mortari take it as their seed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "estimation/iod/iod_common.hpp"
#include "estimation/observation/observation.hpp"
#include "math/kepler.hpp"

namespace nv {

std::expected<CartesianState, Error> gauss_angles_only_core(const IodAngleSample& s1, const IodAngleSample& s2,
                                                            const IodAngleSample& s3, std::uint64_t max_iterations,
                                                            double mu);

// The inputs of the Python class: three observations converted at solve time.
struct GaussIOD {
  std::array<Observation, 3> observations;
  double mu = 0.0;
  std::uint64_t max_iterations = 50;

  // Exactly three observations (invalid_argument otherwise, the record unchanged).
  std::expected<void, Error> set_observations(const std::vector<Observation>& list) {
    auto three = exactly_three("GaussIOD", "observations", list);
    if (!three) return std::unexpected(std::move(three.error()));
    observations = std::move(*three);
    return {};
  }
};

struct MultiRevGaussIOD {
  std::array<Observation, 3> observations;
  double mu = 0.0;
  std::uint64_t max_revs = 0;
  std::uint64_t max_iterations = 50;

  // Only the zero-revolution case: zero or one state; a failure of the core gives no state.
  static std::expected<std::vector<CartesianState>, Error> solve(const IodAngleSample& s1, const IodAngleSample& s2,
                                                                 const IodAngleSample& s3, double mu,
                                                                 std::uint64_t max_revs, std::uint64_t max_iterations);
};

}  // namespace nv
