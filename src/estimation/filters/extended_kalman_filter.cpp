// Extended Kalman filter.
//
// The measurement Jacobian is taken with respect to the Cartesian state (analytic partials or
// one-sided differences) and carried into elements by J = ∂(Cartesian)/∂(equinoctial) at the
// nudged reference; the update is the Joseph form (I − KH) P (I − KH)ᵀ + K R Kᵀ, which stays a
// covariance whatever the gain's rounding.
#include "estimation/filters/extended_kalman_filter.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <Eigen/LU>
#include <fmt/format.h>

#include "covariance/covariance_matrix.hpp"
#include "covariance/equinoctial_jacobian.hpp"
#include "estimation/filters/factorisation.hpp"
#include "estimation/observation/measurement_model.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

// Gaps below a microsecond count as the same epoch, and predict then skips the propagation.
constexpr double SAME_EPOCH_SECONDS = 1e-6;
constexpr double TRANSITION_BY_DIFFERENCES_SECONDS = 120.0;
// One metre, in km. It is used directly for element 0 and divided by that element's size for
// elements 1 to 5.
constexpr double TRANSITION_POSITION_STEP_KM = 1e-3;
// Relative step for the coefficients appended after the six elements, with a floor: a coefficient
// of 0.02 is still stepped by 1e-3, one of 2.2 by 2.2e-3.
constexpr double TRANSITION_PARAMETER_STEP = 1e-3;

// Predicted values and Cartesian Jacobian (m x n) of the observation at the Cartesian vector.
FilterExpected<std::pair<Eigen::VectorXd, Eigen::MatrixXd>> measurement_with_jacobian(
    const Observation& observation, const Eigen::VectorXd& x_c, const ModifiedJulianDate& epoch, bool analytic,
    const Eigen::VectorXd& steps, bool wrap_ra) {
  const Eigen::Index n = x_c.size();
  auto base = measurement_partials(observation, cartesian_state_from_vector(x_c, epoch), analytic);
  if (!base) return std::unexpected(base.error());
  const auto m = static_cast<Eigen::Index>(base->size);
  Eigen::VectorXd h(m);
  for (Eigen::Index i = 0; i < m; ++i) h(i) = base->values[static_cast<std::size_t>(i)];
  Eigen::MatrixXd jacobian = Eigen::MatrixXd::Zero(m, n);
  // The analytic partials cover the six Cartesian components only, so the columns of appended
  // coefficients stay zero. Such a coefficient is then corrected only through its covariance with
  // the six elements.
  if (analytic) {
    jacobian.leftCols(6) = *base->partials;
    return std::pair{std::move(h), std::move(jacobian)};
  }
  // Each column costs one more evaluation of the model, with a single component moved by its own
  // step. The unshifted prediction h serves as the reference for all of them, so steps must have n
  // non-zero entries.
  for (Eigen::Index j = 0; j < n; ++j) {
    Eigen::VectorXd shifted = x_c;
    shifted(j) += steps(j);
    auto p = measurement_partials(observation, cartesian_state_from_vector(shifted, epoch), false);
    if (!p) return std::unexpected(p.error());
    for (Eigen::Index i = 0; i < m; ++i) {
      double d = p->values[static_cast<std::size_t>(i)] - h(i);
      // Row 0 is the right ascension when wrap_ra is set. If the shifted prediction crosses the
      // wrap point, the raw difference is nearly a full turn, and dividing it by a small step
      // would give a huge false slope.
      if (i == 0 && wrap_ra) d = centre_wrap(d);
      jacobian(i, j) = d / steps(j);
    }
  }
  return std::pair{std::move(h), std::move(jacobian)};
}

}  // namespace

Eigen::MatrixXd mean_longitude_drift_stm(Eigen::Index n, double a, double dt) {
  Eigen::MatrixXd phi = Eigen::MatrixXd::Identity(n, n);
  // The mean motion √(μ/a³) changes by −1.5 times itself over a for each km of semi-major axis,
  // and the longitude gathers that over dt. At a = 7000 km and dt = 60 s the term is about
  // −1.39e-5 rad per km. A negative dt flips its sign, as a backward prediction needs. The matrix
  // must have at least six columns.
  phi(5, 0) = -1.5 * std::sqrt(EGM96_MU / (a * a * a)) / a * dt;
  return phi;
}

FilterExpected<Eigen::MatrixXd> ExtendedKalmanFilter::transition_matrix(const FilterState& prior,
                                                                        const Eigen::VectorXd& propagated,
                                                                        const ModifiedJulianDate& epoch,
                                                                        double dt) const {
  const Eigen::Index n = prior.state_vector.size();
  // The Speed preset asks for the cheap two-body drift, and over a gap shorter than one sigma-point
  // flight of the unscented filter the other terms of the force model have not yet moved the
  // elements measurably against each other.
  if (core.a_priori.integrator.settings().performance_priority == PerformancePriority::Speed ||
      std::fabs(dt) < TRANSITION_BY_DIFFERENCES_SECONDS) {
    return mean_longitude_drift_stm(n, prior.state_vector(0), dt);
  }
  // Otherwise the covariance must follow the dynamics the mean flies (drag, the geopotential,
  // third bodies): over hours the drift matrix alone leaves the predicted covariance many times
  // too small. Column j is the forward difference of the same propagation, each on the pool;
  // steps of about a metre in position keep truncation and integration noise well apart.
  const Eigen::VectorXd& x0 = prior.state_vector;
  const double a = std::fabs(x0(0));
  const auto step = [&](Eigen::Index j) {
    if (j == 0) return TRANSITION_POSITION_STEP_KM;
    // Dividing by the semi-major axis turns the metre into a dimensionless step of similar effect:
    // at 7000 km it is about 1.4e-7. The floor of 1 keeps the division away from zero.
    if (j < 6) return TRANSITION_POSITION_STEP_KM / std::max(a, 1.0);
    return TRANSITION_PARAMETER_STEP * std::max(std::fabs(x0(j)), 1.0);
  };
  // Each task works on its own copy of the state and returns its own column, so the tasks share
  // only data they read. The span is flown once more per state component.
  auto columns = parallel::map(static_cast<std::size_t>(n), [&](std::size_t j) -> FilterExpected<Eigen::VectorXd> {
    const auto jj = static_cast<Eigen::Index>(j);
    Eigen::VectorXd shifted = x0;
    shifted(jj) += step(jj);
    auto flown =
        propagate_filter_state(shifted, prior.epoch, epoch, core.a_priori, core.estimate_drag, core.estimate_srp);
    if (!flown) return std::unexpected(flown.error());
    // The unshifted flight is passed in by predict, so it is not repeated here. The divisor must
    // be the very step added above, which is why both come from the same function.
    return Eigen::VectorXd(element_difference(*flown, propagated) / step(jj));
  });
  Eigen::MatrixXd phi(n, n);
  for (Eigen::Index j = 0; j < n; ++j) {
    // Failures are looked at in column order after the map has returned, so the lowest failing
    // column is the one reported, whichever task ended first.
    auto& column = columns[static_cast<std::size_t>(j)];
    if (!column) {
      return std::unexpected(column.error().prefixed("predict: transition-matrix propagation failed: "));
    }
    phi.col(j) = *column;
  }
  if (!phi.allFinite()) return filter_error("predict: transition matrix is non-finite (NaN or infinity)");
  return phi;
}

FilterExpected<ExtendedKalmanFilter> ExtendedKalmanFilter::create(std::vector<Observation> observations,
                                                                  const Satellite& a_priori) {
  auto core = KalmanFilterCore::create(std::move(observations), a_priori);
  if (!core) return std::unexpected(core.error());
  core->bounded_escalation = true;
  return ExtendedKalmanFilter{std::move(*core), true};
}

FilterExpected<Eigen::MatrixXd> ExtendedKalmanFilter::equinoctial_process_noise(const FilterState& prior,
                                                                                double duration) const {
  // The noise model is Cartesian and is discretised for the given duration, which predict passes
  // as a magnitude. The rest of the method carries it into elements at the prior state, not at the
  // predicted one.
  const Eigen::MatrixXd q_c = core.process_noise.get_discrete_q(duration) * core.process_noise_scale;
  auto x_c = equinoctial_vector_to_cartesian(prior.state_vector, prior.epoch);
  if (!x_c) return std::unexpected(x_c.error());
  auto reference = nudged_reference_state(cartesian_state_from_vector(*x_c, prior.epoch));
  if (!reference) return std::unexpected(reference.error());
  auto jacobian = cartesian_to_equinoctial_with_jacobian(*reference, EGM96_MU);
  if (!jacobian) return filter_error(jacobian.error().to_string());
  // The Jacobian is ∂(Cartesian)/∂(equinoctial), while the noise has to go the other way, so its
  // inverse is used. A singular one is refused because its inverse would fill the covariance with
  // meaningless values.
  Eigen::FullPivLU<Eigen::Matrix<double, 6, 6>> lu(jacobian->first);
  if (!lu.isInvertible()) return filter_error("equinoctial Jacobian is not invertible for process-noise mapping");
  const Eigen::Index n = q_c.rows();
  // Beyond the 6x6 corner the map is the identity, so the noise of appended coefficients keeps its
  // own scale and only its cross terms with the state are transformed.
  Eigen::MatrixXd t = Eigen::MatrixXd::Identity(n, n);
  t.topLeftCorner(6, 6) = lu.inverse();
  return Eigen::MatrixXd(t * q_c * t.transpose());
}

FilterExpected<FilterState> ExtendedKalmanFilter::predict(const FilterState& prior,
                                                          const ModifiedJulianDate& epoch) const {
  const auto n = static_cast<Eigen::Index>(core.state_dimension());
  // The noise, the configured state and the vector must agree in size before any matrix product
  // below, or the products would have mismatched dimensions.
  if (core.process_noise.dimension() != core.state_dimension() || prior.state_vector.size() != n) {
    return filter_error(core.process_noise_dimension_message("default_cartesian_with_drag"));
  }
  auto dt = filter_seconds_between(prior.epoch, epoch);
  if (!dt) return std::unexpected(dt.error());
  // A failure here is held back and returned only after the propagation and the transition matrix
  // have succeeded, so a failure of either of those is the one the caller sees. The magnitude is
  // used so that a backward prediction also adds uncertainty.
  auto q = equinoctial_process_noise(prior, std::fabs(*dt));
  if (std::fabs(*dt) < SAME_EPOCH_SECONDS) {
    if (!q) return std::unexpected(q.error());
    // The state is kept and takes the requested epoch. The noise for the tiny gap is still added.
    return FilterState{prior.state_vector, prior.covariance + *q, epoch};
  }
  // The propagated satellite carries the estimated coefficients back unchanged.
  auto x = propagate_filter_state(prior.state_vector, prior.epoch, epoch, core.a_priori, core.estimate_drag,
                                  core.estimate_srp);
  if (!x) return std::unexpected(x.error());
  auto phi = transition_matrix(prior, *x, epoch, *dt);
  if (!phi) return std::unexpected(phi.error());
  // This follows transition_matrix on purpose: the shifted flights there are compared with the
  // propagated vector as it came from the same propagation, before its elements are normalised.
  normalize_equinoctial_state(*x);
  if (!q) return std::unexpected(q.error());
  // The signed interval has shaped the transition matrix, the absolute one the noise.
  Eigen::MatrixXd p = *phi * prior.covariance * phi->transpose() + *q;
  if (auto ok = check_matrix_finite("predict: predicted covariance", p, epoch); !ok) return std::unexpected(ok.error());
  return FilterState{std::move(*x), std::move(p), epoch};
}

FilterExpected<bool> ExtendedKalmanFilter::process_observation(const Observation& observation) {
  if (auto finite = check_observation_finite(observation); !finite) return std::unexpected(finite.error());
  if (auto layout = core.check_estimate_layout(); !layout) return std::unexpected(layout.error());
  FilterState prior;
  // The last estimate is the prior for the next observation, so the order of calls matters. Only
  // the first step starts from the seeded state.
  if (core.estimate) {
    prior = *core.estimate;
  } else {
    auto seed = core.seed_state(true);
    if (!seed) return std::unexpected(seed.error());
    prior = std::move(*seed);
  }
  const ModifiedJulianDate& epoch = observation.epoch();
  auto predicted = predict(prior, epoch);
  if (!predicted) return std::unexpected(predicted.error());
  const Eigen::VectorXd& x = predicted->state_vector;
  const Eigen::MatrixXd& p = predicted->covariance;
  const Eigen::Index n = x.size();
  auto x_c = equinoctial_vector_to_cartesian(x, epoch);
  if (!x_c) return std::unexpected(x_c.error());
  const bool wrap_ra = carries_right_ascension(observation);
  // Appended coefficients sit in a fixed order, drag first. SRP is therefore component 7 when drag
  // is also estimated and component 6 when it is not. The size tests keep a short vector from
  // being read past its end.
  std::optional<double> drag = core.estimate_drag && n > 6 ? std::optional(x(6)) : std::nullopt;
  std::optional<double> srp = core.estimate_srp && n > (core.estimate_drag ? 7 : 6)
                                  ? std::optional(x(core.estimate_drag ? 7 : 6))
                                  : std::nullopt;
  const Eigen::VectorXd steps = finite_difference_steps(core.estimate_drag, core.estimate_srp, drag, srp);
  auto model = measurement_with_jacobian(observation, *x_c, epoch, analytic_jacobian, steps, wrap_ra);
  if (!model) return std::unexpected(model.error());
  const auto& [h, h_c] = *model;
  // The conversion Jacobian is taken at the nudged reference, while the predicted measurement
  // above uses the unmodified state, so the nudge does not enter the innovation.
  auto reference = nudged_reference_state(cartesian_state_from_vector(*x_c, epoch));
  if (!reference) return std::unexpected(reference.error());
  auto jacobian = cartesian_to_equinoctial_with_jacobian(*reference, EGM96_MU);
  if (!jacobian) return filter_error(jacobian.error().to_string());
  Eigen::MatrixXd t = Eigen::MatrixXd::Identity(n, n);
  t.topLeftCorner(6, 6) = jacobian->first;
  // Chain rule: the partials by Cartesian state times the Cartesian partials by elements give
  // partials by elements, the coordinates in which p is held. The identity block leaves the
  // coefficient columns unchanged.
  const Eigen::MatrixXd big_h = h_c * t;

  const Eigen::MatrixXd hp = big_h * p;
  // The projected covariance goes in without measurement noise. The noise that was applied comes
  // back in the result, and the covariance update below has to use that same matrix to match the
  // gain.
  auto solved = core.solve_innovation(measurement_vector(observation), h, hp * big_h.transpose(), hp, wrap_ra);
  if (!solved) return filter_error("Cholesky decomposition failed for innovation covariance");

  FilterStepResult step;
  step.observation_id = observation.id;
  step.pre_fit_state = *predicted;
  if (solved->accepted) {
    // The correction can push the elements out of their normal form, so they are normalised before
    // they are stored and used as the next prior.
    Eigen::VectorXd x_plus = x + solved->gain * solved->innovation;
    normalize_equinoctial_state(x_plus);
    const Eigen::MatrixXd i_kh = Eigen::MatrixXd::Identity(n, n) - solved->gain * big_h;
    step.post_fit_state = FilterState{
        std::move(x_plus),
        i_kh * p * i_kh.transpose() + solved->gain * solved->measurement_noise * solved->gain.transpose(), epoch};
  } else {
    // A refused observation still moves the step to its epoch: the post-fit state is the
    // prediction, with its grown covariance.
    step.post_fit_state = *predicted;
  }
  // These moves must stay below the update, which still reads the innovation and the gain.
  step.innovation = std::move(solved->innovation);
  step.innovation_covariance = std::move(solved->innovation_covariance);
  step.kalman_gain = std::move(solved->gain);
  step.cross_covariance = Eigen::MatrixXd::Zero(n, n);
  step.innovation_chi_squared = solved->nis;
  step.accepted = solved->accepted;
  // A step asked to stop (Ctrl-C during a long prediction) commits nothing.
  if (parallel::stop_requested()) return filter_error(PropagationError::interrupted().to_string());
  return core.after_step(observation, std::move(step));
}

FilterExpected<FilterResult> ExtendedKalmanFilter::solve() {
  return core.run([this](const Observation& observation) { return process_observation(observation); });
}

// Turns a filter state into a satellite: the elements go to Cartesian, any estimated coefficients
// are applied, and the element covariance is mapped to TEME at a nudged reference, as in the
// update.
FilterExpected<Satellite> ExtendedKalmanFilter::current_estimate(const FilterState& estimate) const {
  auto x_c = equinoctial_vector_to_cartesian(estimate.state_vector, estimate.epoch);
  if (!x_c) return std::unexpected(x_c.error());
  auto satellite =
      satellite_from_state_vector(*x_c, estimate.epoch, core.a_priori, core.estimate_drag, core.estimate_srp);
  if (!satellite) return std::unexpected(satellite.error());
  auto reference = nudged_reference_state(cartesian_state_from_vector(*x_c, estimate.epoch));
  if (!reference) return std::unexpected(reference.error());
  if (auto set = set_teme_covariance(*satellite, estimate.covariance, *reference); !set)
    return std::unexpected(set.error());
  return std::move(*satellite);
}

FilterExpected<Satellite> ExtendedKalmanFilter::state_at_epoch() const {
  if (!core.estimate) return filter_error("filter has not been run");
  // The epoch is that of the latest processed step, not that of the a-priori satellite.
  return current_estimate(*core.estimate);
}

FilterExpected<CovarianceMatrix> ExtendedKalmanFilter::covariance() const {
  if (!core.estimate) return filter_error("filter has not been run");
  // This covariance is in equinoctial elements, unlike the TEME one attached to the satellite from
  // state_at_epoch. It is symmetrised because rounding in the matrix products can leave mirrored
  // entries slightly apart.
  auto record = CovarianceMatrix::try_new(symmetrize_matrix(core.estimate->covariance), CovarianceType::equinoctial());
  if (!record) return filter_error(record.error().to_string());
  return std::move(*record);
}

// An empty list can mean that the filter has not run or that its estimate could not be turned into
// a satellite; the error itself is dropped. Otherwise the whole observation list is compared with
// the final estimate, including observations the gate refused.
std::vector<ObservationResidual> ExtendedKalmanFilter::residuals() const {
  if (!core.estimate) return {};
  auto satellite = current_estimate(*core.estimate);
  if (!satellite) return {};
  return residuals_along(*satellite, core.observations);
}

}  // namespace nv
