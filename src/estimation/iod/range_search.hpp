// The three angles-only methods that refine or replace a Gauss seed by moving propagated positions
// onto the observed lines of sight and taking Herrick-Gibbs velocities: Gooding's slant-range
// search, the Double-R iteration and Karimi-Mortari with optional measured ranges.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "estimation/iod/iod_common.hpp"
#include "estimation/observation/observation.hpp"

namespace nv {

struct GoodingIOD {
  std::array<Observation, 3> observations;
  double mu = 0.0;
  std::uint64_t max_iterations = 50;

  // The Gauss state when it is a plausible Earth orbit; otherwise the best of nine circular
  // trials along the middle line of sight (500 km to 50 000 km), scored by how far their
  // predicted outer positions lie from the outer lines of sight.
  static std::expected<CartesianState, Error> solve(const IodAngleSample& s1, const IodAngleSample& s2,
                                                    const IodAngleSample& s3, double mu, std::uint64_t max_iterations);
};

struct DoubleRIOD {
  std::array<Observation, 3> observations;
  double mu = 0.0;
  std::uint64_t max_iterations = 50;

  // The Gauss state when it is a plausible Earth orbit; otherwise a fixed point on the outer
  // slant ranges from the Gauss state (or a 5000 km trial when Gauss fails), at most
  // max_iterations passes, ending when the first slant range settles.
  static std::expected<CartesianState, Error> solve(const IodAngleSample& s1, const IodAngleSample& s2,
                                                    const IodAngleSample& s3, double mu, std::uint64_t max_iterations);
};

struct KarimiMortariIOD {
  std::array<Observation, 3> observations;
  std::array<std::optional<double>, 3> ranges;  // km; empty for an angles-only entry
  double mu = 0.0;

  // A measured range pins its position; the others follow from propagating the middle state and
  // projecting onto their lines of sight, alternated with Herrick-Gibbs velocities. Three ranges
  // reduce to Herrick-Gibbs on the ranged positions.
  static std::expected<CartesianState, Error> solve(const std::array<std::optional<double>, 3>& ranges,
                                                    const IodAngleSample& s1, const IodAngleSample& s2,
                                                    const IodAngleSample& s3, double mu);
};

}  // namespace nv
