// The extended Kalman filter in equinoctial elements [a, af, ag, chi, psi, L] (optionally with
// the drag and SRP coefficients): the mean predicted by full propagation of the a-priori
// satellite model, the covariance by the transition matrix of that same propagation (the two-body
// mean-longitude drift under the Speed preset and over short gaps) plus mapped process noise, the
// measurement linearised about the prediction, a NIS gate and the Joseph update.
#pragma once

#include <vector>

#include "covariance/covariance_matrix.hpp"
#include "estimation/filters/kalman_common.hpp"
#include "estimation/observation/observation_residual.hpp"

namespace nv {

// Identity with Φ[5,0] = −1.5·√(μ/a³)/a·dt: the mean-longitude drift of two-body motion.
Eigen::MatrixXd mean_longitude_drift_stm(Eigen::Index n, double a, double dt);

struct ExtendedKalmanFilter {
  KalmanFilterCore core;
  bool analytic_jacobian = true;

  // The core with bounded escalation set; fails as KalmanFilterCore::create does.
  static FilterExpected<ExtendedKalmanFilter> create(std::vector<Observation> observations, const Satellite& a_priori);

  // One step for an observation already in TEME; accepted, or the failure with nothing changed.
  FilterExpected<bool> process_observation(const Observation& observation);
  FilterExpected<FilterState> predict(const FilterState& prior, const ModifiedJulianDate& epoch) const;
  // Φ = ∂x(t)/∂x(t0) of the prior flown to `epoch` (where it lands at `propagated`): forward
  // differences of the full propagation, or the two-body drift under the Speed preset and for
  // gaps under 120 s.
  FilterExpected<Eigen::MatrixXd> transition_matrix(const FilterState& prior, const Eigen::VectorXd& propagated,
                                                    const ModifiedJulianDate& epoch, double dt) const;
  // The core's Q for |dt| (times the adaptive scale), read as Cartesian and mapped into elements
  // about the nudged reference of the prior.
  FilterExpected<Eigen::MatrixXd> equinoctial_process_noise(const FilterState& prior, double duration) const;
  FilterExpected<FilterResult> solve();
  FilterExpected<Satellite> current_estimate(const FilterState& estimate) const;
  // The estimate as a satellite with its covariance in Inertial(TEME); fails before the first step.
  FilterExpected<Satellite> state_at_epoch() const;
  // The symmetrised equinoctial covariance of the estimate; fails before the first step.
  FilterExpected<CovarianceMatrix> covariance() const;
  std::vector<ObservationResidual> residuals() const;
};

}  // namespace nv
