// Quasi-periodic Gaussian-process periodogram: the light curve as a zero-mean process with kernel
// σ_f²·exp(−τ²/(2L²))·exp(−2·sin²(πτ/P)/λ²) plus white noise, the hyperparameters derived from
// the data, its log marginal likelihood at each trial period compared with a noise-only model.
// A logarithmic scan of 200 periods is refined around at most five peaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "bodies/photometry/periodicity/period_grid.hpp"

namespace nv::photometry {

// Larger light curves are subsampled to this many points (bounding each covariance to 600²).
inline constexpr std::size_t GP_SUBSAMPLE_LIMIT = 600;
inline constexpr std::size_t GP_MIN_POINTS = 10;
inline constexpr std::size_t GP_COARSE_PERIODS = 200;
inline constexpr std::size_t GP_MAX_PEAKS = 5;
inline constexpr std::size_t GP_REFINEMENT_BUDGET = 800;
// First state of the subsampling shuffle.
inline constexpr std::uint64_t GP_SUBSAMPLE_STATE = 0x9e3779b9800b7c03ull;

// Everything a period's likelihood reads, built once per call and shared read-only.
struct QuasiPeriodicGpModel {
  Eigen::MatrixXd lags;      // τ_ij = t_i − t_j
  Eigen::MatrixXd envelope;  // σ_f²·exp(−τ_ij²/(2L²))
  Eigen::VectorXd centred;   // y_i = m_i − mean
  double harmonic_scale = 1.0;
  double jitter = 0.0;
  double baseline = 0.0;  // log likelihood of the noise-only model
};

// Log marginal likelihood at `period` minus the baseline, −∞ when the covariance is not
// positive definite.
double quasi_periodic_gp_log_likelihood(const QuasiPeriodicGpModel& model, double period);

// (period, score) for every period, in the given order.
std::vector<std::pair<double, double>> evaluate_quasi_periodic_gp_periods(const QuasiPeriodicGpModel& model,
                                                                          std::span<const double> periods);

// The refinement grids of the peaks, concatenated in peak order: within ±5 % of each peak and
// [min_period, max_period], an adaptive walk of step f·P/max(T/P, 1), or `per_peak` evenly spaced
// periods when the walk ends short.
std::vector<double> refinement_periods(std::span<const double> peaks, double min_period, double max_period,
                                       double max_fractional_error, double span_seconds, std::size_t per_peak);

// The Gaussian-process verdict, `log_odds` always present. `span_seconds` is the time span of
// all observations (with or without magnitudes).
AttitudeCharacterization quasi_periodic_gp_characterization(std::span<const double> times,
                                                            std::span<const double> magnitudes, double span_seconds,
                                                            double min_period, double max_period,
                                                            double max_fractional_error, double log_odds_threshold);

}  // namespace nv::photometry
