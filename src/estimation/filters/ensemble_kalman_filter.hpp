// A stochastic ensemble Kalman filter: an ensemble of TEME Cartesian states forecast through the
// a-priori satellite's integrator with sampled process noise and multiplicative inflation, then
// updated with perturbed observations in equinoctial elements (Cartesian when a member does not
// convert). Every draw comes from a stream of the seed and the draw counter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "bodies/satellite/satellite.hpp"
#include "covariance/covariance_matrix.hpp"
#include "estimation/filters/ensemble_filter_core.hpp"
#include "estimation/filters/kalman_common.hpp"
#include "estimation/filters/process_noise.hpp"
#include "estimation/observation/observation.hpp"

namespace nv {

// "EnKFSeed" in ASCII.
inline constexpr std::uint64_t ENSEMBLE_FILTER_DEFAULT_SEED = 0x456E4B4653656564ull;
inline constexpr std::uint64_t ENSEMBLE_FILTER_DEFAULT_SIZE = 100;

struct EnsembleKalmanFilter {
  // The ensemble is the core's members, of `member_count` at a fresh draw.
  EnsembleFilterCore core;
  std::optional<double> last_innovation_chi_squared;
  std::optional<std::uint64_t> last_measurement_dimension;
  std::optional<bool> last_update_accepted;
  double inflation = 1.0;

  // Fails with "a_priori must have a cartesian_state to initialize the Kalman filter".
  static FilterExpected<EnsembleKalmanFilter> create(std::vector<Observation> observations, const Satellite& a_priori);

  FilterExpected<void> forecast(const ModifiedJulianDate& target);
  // For an observation already in TEME with the ensemble at its epoch.
  FilterExpected<bool> update(const Observation& observation);
  FilterExpected<Satellite> estimate() const;
  FilterExpected<CovarianceMatrix> covariance() const;
  FilterExpected<Satellite> solve();
  FilterExpected<bool> process_observation(const Observation& observation);
  // "ensemble_size" is the name a refused count is reported under.
  FilterExpected<void> set_ensemble_size(std::uint64_t count) { return core.set_member_count("ensemble_size", count); }
  // At least 1 (NaN gives 1): the anomalies are never shrunk.
  void set_inflation(double factor);
};

// Σ (xᵢ − x̄)(xᵢ − x̄)ᵀ / (N − 1), symmetrised; zero with fewer than two members.
Eigen::MatrixXd ensemble_sample_covariance(const std::vector<Eigen::VectorXd>& members);

}  // namespace nv
