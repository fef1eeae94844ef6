// A state covariance carried from the epoch of a reference state to a target epoch for one
// satellite, by fidelity: Speed, the closed-form two-body transition matrix; Balanced, a scaled
// unscented transform of 13 points flown by the satellite's integrator; Precision, a seeded Monte
// Carlo of 1000 samples flown the same way. Also the seeded sampling and propagation of member
// vectors the ensemble filters share.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "bodies/force_model/force_epoch_cache.hpp"
#include "bodies/satellite/satellite.hpp"
#include "enums/core_options.hpp"
#include "covariance/covariance_matrix.hpp"
#include "propagation/propagation_error.hpp"

namespace nv {

inline constexpr std::size_t COVARIANCE_MONTE_CARLO_SAMPLES = 1000;
inline constexpr std::uint64_t COVARIANCE_MONTE_CARLO_SEED = 0xcafef00dbeeff00dull;

// The covariance at `target_epoch` in the input's type. A matrix larger than 6x6 always takes the
// linearised map (its appended parameter block kept). The caller's satellite is only read.
std::expected<CovarianceMatrix, PropagationError> propagate_covariance(const Satellite& satellite,
                                                                       const CartesianState& reference_state,
                                                                       const CovarianceMatrix& covariance,
                                                                       const ModifiedJulianDate& target_epoch,
                                                                       PerformancePriority priority);

struct GaussianSampler {
  Eigen::VectorXd mean;
  Eigen::MatrixXd lower_factor;  // L with the strict upper triangle zero
  std::size_t count = 0;
  std::uint64_t seed = 0;
};

// The samples L z + m drawn on the calling thread (one SplitMix64 stream from the seed, normals in
// component order, sample after sample), then each flown from `start` to `target` on its own
// clone of an integrator-only copy of the satellite; TEME six-vectors in sample order.
std::expected<std::vector<Eigen::VectorXd>, PropagationError> sample_and_propagate(const Satellite& satellite,
                                                                                   const GaussianSampler& sampler,
                                                                                   const ModifiedJulianDate& start,
                                                                                   const ModifiedJulianDate& target,
                                                                                   ReferenceFrame start_frame);

// The step of a force-epoch cache for flying members like `state`: its default integration step
// under the satellite's step ceiling when that is positive and finite, else the ceiling; ≥ 1 s.
double member_cache_step(const Satellite& satellite, const std::optional<Eigen::VectorXd>& state);
// One cache over the window between the two epochs, in either order.
std::shared_ptr<const ForceEpochCache> member_force_cache(const ModifiedJulianDate& a, const ModifiedJulianDate& b,
                                                          double step);

std::expected<Eigen::VectorXd, PropagationError> state_vector_of(const CartesianState& state);
CartesianState state_from_vector(const Eigen::VectorXd& vector, const ModifiedJulianDate& epoch, ReferenceFrame frame);
Eigen::VectorXd mean_of_vectors(const std::vector<Eigen::VectorXd>& vectors);

}  // namespace nv
