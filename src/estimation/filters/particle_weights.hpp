// The numerical pieces of the particle and ensemble filters: seeded random streams and Gaussian
// draws, the weight rules (normalise, mask, temper), weighted statistics of a cloud, a robust
// kernel matrix and regularised resampling. Everything runs on the calling thread in particle
// order, so equal inputs and streams give the same bits whatever the pool size.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "enums/estimation_options.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The start of the next stream of a filter: the (counter + 1)-th SplitMix64 output of `seed`;
// the counter then advances by one.
std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t& draw_counter);

// `count` samples L z + m, each z drawn component by component from `stream` (cosine branch of
// Box-Muller, pairs with u1 ≤ 1e-300 drawn again).
std::vector<Eigen::VectorXd> draw_gaussian_samples(const Eigen::VectorXd& mean, const Eigen::MatrixXd& lower_factor,
                                                   std::size_t count, std::uint64_t& stream);

std::vector<double> normalize_weights(const std::vector<double>& weights, std::size_t count);
std::vector<double> mask_weights(const std::vector<double>& weights, const std::vector<bool>& valid);
std::vector<double> tempered_reweight(const std::vector<double>& weights, const std::vector<double>& log_likelihoods,
                                      double exponent, std::size_t count);
double effective_sample_size(const std::vector<double>& weights);

Eigen::VectorXd weighted_mean(const std::vector<Eigen::VectorXd>& particles, const std::vector<double>& weights);
Eigen::MatrixXd weighted_covariance(const std::vector<Eigen::VectorXd>& particles, const std::vector<double>& weights,
                                    const Eigen::VectorXd& mean);
double weighted_median(const std::vector<double>& values, const std::vector<double>& weights);
// Σ with each axis's spread capped at its median-absolute-deviation estimate.
Eigen::MatrixXd robust_kernel_matrix(const std::vector<Eigen::VectorXd>& particles, const std::vector<double>& weights,
                                     const Eigen::MatrixXd& covariance);
Eigen::VectorXd kernel_shrink_factors(const Eigen::MatrixXd& covariance, const Eigen::MatrixXd& kernel,
                                      double bandwidth);

// Parent indices of `count` draws from `weights` with one uniform (systematic) or one per draw
// (multinomial) from `stream`.
std::vector<std::size_t> resample_indices(const std::vector<double>& weights, std::size_t count,
                                          ResamplingStrategy strategy, std::uint64_t& stream);

// `count` new particles drawn from the weighted cloud and jittered by a shrunk Gaussian kernel,
// in equinoctial elements when the cloud has an epoch and every particle converts, in Cartesian
// coordinates otherwise. Opens one stream for the indices and one more when a kernel is drawn.
std::vector<Eigen::VectorXd> regularized_resample(const std::vector<Eigen::VectorXd>& particles,
                                                  const std::vector<double>& weights, const Eigen::MatrixXd& covariance,
                                                  std::size_t count, ResamplingStrategy strategy,
                                                  const std::optional<ModifiedJulianDate>& epoch, std::uint64_t seed,
                                                  std::uint64_t& draw_counter);

}  // namespace nv
