// The unscented Kalman filter in equinoctial elements, with RTS and fixed-lag smoothing.
//
// Sigma points of the scaled unscented transform are flown through the satellite propagation
// (every point for gaps of 120 s or more, on the pool; below that the mean only, the points
// shifted onto it with the two-body mean-longitude drift), the update is the unscented one with
// a χ² gate and Huber down-weighting, and every predicted and posterior covariance is certified
// before it is kept. The fixed-lag estimate is cached behind a mutex of its own so that readers
// holding the filter shared can fill it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "covariance/covariance_matrix.hpp"
#include "estimation/filters/kalman_common.hpp"
#include "estimation/observation/observation_residual.hpp"

namespace nv {

struct SigmaPointSet {
  std::vector<Eigen::VectorXd> points;  // χ₀, χ₁..χₙ, χₙ₊₁..χ₂ₙ
  std::vector<double> mean_weights;
  std::vector<double> covariance_weights;
};

struct PredictedFilterState {
  Eigen::VectorXd state_vector;
  Eigen::MatrixXd covariance;
  ModifiedJulianDate epoch;
  Eigen::MatrixXd cross_covariance;  // prior points against predicted points

  FilterState as_state() const { return {state_vector, covariance, epoch}; }
};

FilterExpected<SigmaPointSet> generate_sigma_points(const Eigen::VectorXd& mean, const Eigen::MatrixXd& covariance,
                                                    const SigmaPointParameters& parameters);

// The cached fixed-lag estimate: the satellite, the state it came from, and the key (number of
// step records, lag seconds compared by bit pattern, the settings revision it was made under).
struct FixedLagEntry {
  Satellite estimate;
  FilterState state;
  std::uint64_t step_count = 0;
  double lag_seconds = 0.0;
  std::uint64_t revision = 0;
};

// At most one entry behind a mutex. A holder that ends abnormally while holding the lock marks
// it poisoned: a poisoned cache is never read, written or cleared again. Copies start empty.
class FixedLagCache {
 public:
  FixedLagCache() = default;
  FixedLagCache(const FixedLagCache&) {}
  FixedLagCache& operator=(const FixedLagCache&) { return *this; }

  std::optional<FixedLagEntry> lookup(std::uint64_t step_count, double lag_seconds, std::uint64_t revision) const;
  void store(FixedLagEntry entry) const;
  void clear() const;
  bool poisoned() const;
  // Marks the lock poisoned as an abnormal end inside it would (for tests of the fallback).
  void poison() const;

 private:
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  mutable std::optional<FixedLagEntry> entry_;
};

struct UnscentedKalmanFilter {
  KalmanFilterCore core;
  SigmaPointParameters sigma_parameters;
  FixedLagCache cache;

  // The core with the class defaults: smoothing lag 120 h, bounded escalation.
  static FilterExpected<UnscentedKalmanFilter> create(std::vector<Observation> observations, const Satellite& a_priori);

  void invalidate_results() { cache.clear(); }
  // Stored as given.
  void set_sigma_parameters(const SigmaPointParameters& parameters);
  // The current covariance (and the newest step's post-fit one) times `factor`; nothing before
  // the first step. A factor that is not finite and positive would leave a matrix that is no
  // covariance (zero, negative or NaN everywhere) and is refused, the filter untouched.
  std::expected<void, Error> inflate_covariance(double factor);

  // ---- the forward run ----------------------------------------------------------------------
  FilterExpected<bool> process_observation(const Observation& observation);
  FilterExpected<bool> step(const Observation& teme_observation);
  FilterExpected<FilterResult> solve();
  FilterExpected<PredictedFilterState> predict(const FilterState& state, const ModifiedJulianDate& target) const;
  FilterExpected<FilterStepResult> update(const PredictedFilterState& predicted, const Observation& observation) const;
  FilterExpected<Eigen::MatrixXd> step_process_noise(const Eigen::VectorXd& mean, const ModifiedJulianDate& epoch,
                                                     double dt) const;
  FilterExpected<Eigen::VectorXd> propagate_filter_state(const Eigen::VectorXd& state, const ModifiedJulianDate& from,
                                                         const ModifiedJulianDate& to) const;

  // ---- smoothing and read-outs --------------------------------------------------------------
  FilterExpected<std::vector<FilterState>> rts_smooth() const;
  // The estimate at the latest observation epoch: the forward posterior, which is also the
  // fixed-lag smoothed state there (cached while a lag is set).
  FilterExpected<Satellite> state_at_epoch() const;
  // The covariance of the same estimate, symmetrised, in elements.
  FilterExpected<Eigen::MatrixXd> estimate_covariance() const;
  // The same as an equinoctial covariance record.
  FilterExpected<CovarianceMatrix> covariance() const;
  FilterExpected<Satellite> estimate_from_state(const FilterState& state) const;
  std::vector<ObservationResidual> residuals() const;
  FilterExpected<std::vector<ObservationResidual>> smoothed_residuals() const;
  FilterExpected<std::vector<Satellite>> smooth() const;
  // A copy primed with the a-priori observations inside [seed − lag, seed], oldest first; those
  // that fail are skipped.
  UnscentedKalmanFilter with_a_priori_observations(std::vector<Observation> observations) const;

 private:
  // The steps of `predict`: the noise added at the same epoch; the sigma points flown to the
  // target (or shifted onto the flown mean); their weighted moments, certified.
  FilterExpected<PredictedFilterState> predict_in_place(const FilterState& state, const ModifiedJulianDate& target,
                                                        double dt) const;
  FilterExpected<std::vector<Eigen::VectorXd>> propagate_sigma_points(const SigmaPointSet& sigma,
                                                                      const FilterState& state,
                                                                      const ModifiedJulianDate& target,
                                                                      double dt) const;
  FilterExpected<PredictedFilterState> predicted_moments(const SigmaPointSet& sigma, const Eigen::VectorXd& x,
                                                         const std::vector<Eigen::VectorXd>& propagated,
                                                         const ModifiedJulianDate& target, double dt) const;
  // The cached entry while a lag is set, or nothing when the forward estimate answers uncached.
  FilterExpected<std::optional<FixedLagEntry>> fixed_lag_entry() const;
};

}  // namespace nv
