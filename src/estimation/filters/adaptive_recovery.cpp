// The recovery operations of the adaptive orbit estimator: the bounded inflation, the batch
// least-squares candidates, their replay through a re-seeded filter, the warm heavy search with
// its plausibility test of a ballistic candidate, and the cold re-fit.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <Eigen/Cholesky>
#include <fmt/format.h>

#include "estimation/batch/batch_least_squares.hpp"
#include "estimation/filters/adaptive_orbit_estimator.hpp"
#include "estimation/filters/covariance_propagation.hpp"
#include "parallel/cancel.hpp"

namespace nv {
namespace {

// Upper bounds of the scaled equinoctial variances: a [km²], af, ag, chi, psi, L [rad²].
constexpr std::array<double, 6> INFLATION_VARIANCE_BOUNDS = {1e8, 0.25, 0.25, 0.25, 0.25, 9.869604401089358};

bool is_maneuver(RecoveryStrategy strategy) {
  return strategy == RecoveryStrategy::Maneuver || strategy == RecoveryStrategy::ColdManeuver;
}

bool is_cold(RecoveryStrategy strategy) {
  return strategy == RecoveryStrategy::ColdBls || strategy == RecoveryStrategy::ColdManeuver;
}

// Stored order: days, nanoseconds, time-system value.
bool stored_before(const ModifiedJulianDate& a, const ModifiedJulianDate& b) { return a < b; }

}  // namespace

// An empty reason equals neither enumerator, so a solver that reports no reason gives no
// candidate. At the iteration limit an RMS of 10.0 still passes and 10.1 does not; a missing or
// NaN RMS fails too.
bool recovery_fit_usable(std::optional<BLSTerminationReason> reason, std::optional<double> weighted_rms) {
  if (reason == BLSTerminationReason::Converged) return true;
  return reason == BLSTerminationReason::IterationLimit && weighted_rms &&
         *weighted_rms <= ADAPTIVE_ITERATION_LIMIT_WEIGHTED_RMS;
}

// The finiteness check is separate because an infinite magnitude would pass the comparison under
// an infinite ceiling.
bool recovery_delta_v_usable(const std::optional<CartesianVector>& delta_v, double ceiling) {
  if (!delta_v) return false;
  const double magnitude = delta_v->magnitude();
  return std::isfinite(magnitude) && magnitude <= ceiling;
}

// Checks first and changes afterwards: a false return leaves the filter exactly as it was. The
// bounds are indexed like the covariance diagonal, so the estimate's first six rows must be in the
// equinoctial order of INFLATION_VARIANCE_BOUNDS.
bool AdaptiveOrbitEstimator::inflate_for_recovery() {
  const auto& estimate = filter.core.estimate;
  if (!estimate || estimate->covariance.rows() < 6 || estimate->covariance.cols() < 6) return false;
  // NaN compares false with 1.0 and needs the finiteness test to be caught. A factor below 1 would
  // shrink the covariance and make the filter reject even more.
  if (!std::isfinite(inflation_factor) || inflation_factor < 1.0) return false;
  // With the default factor of 4, an af variance of 0.06 scales to 0.24 and passes, while 0.07
  // scales to 0.28 and refuses the whole inflation. Repeated calls therefore stop succeeding once
  // one element reaches its bound.
  for (Eigen::Index i = 0; i < 6; ++i) {
    const double scaled = estimate->covariance(i, i) * inflation_factor;
    if (!std::isfinite(scaled) || scaled < 0.0 || scaled > INFLATION_VARIANCE_BOUNDS[static_cast<std::size_t>(i)]) {
      return false;
    }
  }
  filter.invalidate_results();
  filter.core.inflate_covariance(inflation_factor);
  return true;
}

// Fits on a solver of its own and leaves the estimator untouched. A failed solve, an unusable
// termination, an excessive maneuver and a missing covariance all end in nullopt, so callers
// cannot tell them apart and simply go without this candidate.
std::optional<Satellite> AdaptiveOrbitEstimator::fit_recovery_candidate(
    RecoveryStrategy strategy, const std::vector<Observation>& observations) const {
  // The last nominal estimate is preferred as the starting point because the filter's current one
  // may already have been pulled off by the trouble being recovered from.
  const Satellite& reference = last_nominal_estimate ? *last_nominal_estimate : a_priori;
  auto solver = BatchLeastSquares::create(std::make_shared<const std::vector<Observation>>(observations), reference);
  solver.output_type = KeplerianType::Osculating;
  solver.invalidate_solution();
  // A cold fit keeps all observations: with no established orbit yet, a large residual may come
  // from the poor starting point and not from a bad observation.
  solver.reject_bad_observations = !is_cold(strategy);
  solver.invalidate_solution();
  if (is_maneuver(strategy)) {
    solver.estimate_maneuver = true;
    solver.invalidate_solution();
    // Drag and SRP are switched off so that the maneuver alone has to explain the departure from
    // the reference. The ballistic strategies keep whatever the solver was created with.
    solver.estimate_drag = false;
    solver.invalidate_solution();
    solver.estimate_srp = false;
    solver.invalidate_solution();
  }
  if (!solver.solve()) return std::nullopt;
  if (!recovery_fit_usable(solver.termination_reason, solver.weighted_rms)) return std::nullopt;
  if (is_maneuver(strategy) && !recovery_delta_v_usable(solver.delta_v, maximum_candidate_delta_v)) {
    return std::nullopt;
  }
  // The candidate must carry its covariance, because plausibility_test refuses one without it.
  auto covariance = solver.covariance();
  if (!covariance) return std::nullopt;
  Satellite candidate = solver.current_estimate.clone();
  candidate.covariance = std::move(*covariance);
  return candidate;
}

// Works on a separate filter and returns it with the count, so the live filter changes only if the
// caller passes the result to adopt.
std::pair<std::uint64_t, UnscentedKalmanFilter> AdaptiveOrbitEstimator::replay_candidate(
    const Satellite& candidate, const std::vector<Observation>& observations) const {
  // The tuning carries over; the run state (observations, steps, estimate, windows, monitor),
  // the adaptive history and its scale start afresh. Built from scratch rather than copied so
  // that a long run's step records are never duplicated.
  auto created = UnscentedKalmanFilter::create({}, candidate);
  // The empty filter is only a placeholder. Its count of 0 keeps it from being adopted, since both
  // callers require at least one accepted observation.
  if (!created) return {0, UnscentedKalmanFilter{KalmanFilterCore{}, filter.sigma_parameters, FixedLagCache{}}};
  UnscentedKalmanFilter fresh = std::move(*created);
  const KalmanFilterCore& tuned = filter.core;
  fresh.sigma_parameters = filter.sigma_parameters;
  // A tuning field that is added to the core has to be copied here as well, or it falls back to
  // the value from create after a recovery.
  fresh.core.innovation_gate_chi_squared = tuned.innovation_gate_chi_squared;
  fresh.core.robust_huber_threshold = tuned.robust_huber_threshold;
  fresh.core.measurement_noise_scale = tuned.measurement_noise_scale;
  fresh.core.innovation_gate_escalation = tuned.innovation_gate_escalation;
  fresh.core.bounded_escalation = tuned.bounded_escalation;
  fresh.core.smoothing_lag = tuned.smoothing_lag;
  fresh.core.consistency_window = tuned.consistency_window;
  fresh.core.process_noise = tuned.process_noise;
  fresh.core.adaptive_process_noise = tuned.adaptive_process_noise;
  fresh.core.adaptive_window_length = tuned.adaptive_window_length;
  fresh.core.scale_min = tuned.scale_min;
  fresh.core.scale_max = tuned.scale_max;
  fresh.core.ewma = tuned.ewma;
  fresh.core.estimate_drag = tuned.estimate_drag;
  fresh.core.estimate_srp = tuned.estimate_srp;
  fresh.core.skip_failed_updates = tuned.skip_failed_updates;
  fresh.core.process_noise_scale = 1.0;
  std::uint64_t accepted = 0;
  for (const auto& observation : observations) {
    // A stop request ends the replay; the partial count never wins over a completed one.
    if (parallel::stop_requested()) break;
    auto result = fresh.process_observation(observation);
    // A failed step counts like a rejection and does not end the replay, so later observations
    // still get their chance.
    if (result && *result) ++accepted;
  }
  return {accepted, std::move(fresh)};
}

// Brings reference and candidate to the candidate's epoch in TEME and measures their separation d
// against the summed covariance S as dᵀS⁻¹d. Both satellites are cloned because state_at_epoch_mut
// needs mutable objects.
FilterExpected<void> AdaptiveOrbitEstimator::plausibility_test(const Satellite& candidate) const {
  Satellite reference = last_nominal_estimate ? last_nominal_estimate->clone() : a_priori.clone();
  if (!reference.cartesian_state) return filter_error("reference missing cartesian state");
  if (!reference.covariance) return filter_error("reference missing covariance");
  if (!candidate.cartesian_state) return filter_error("candidate missing cartesian state");
  if (!candidate.covariance) return filter_error("candidate missing covariance");
  Satellite candidate_copy = candidate.clone();
  // Comparing at the candidate's own epoch means that only the reference covariance has to be
  // propagated.
  const ModifiedJulianDate t = candidate.cartesian_state->epoch;

  auto reference_state = reference.state_at_epoch_mut(t, ReferenceFrame::TEME);
  if (!reference_state) return std::unexpected(Error::from(reference_state.error()));
  auto candidate_state = candidate_copy.state_at_epoch_mut(t, ReferenceFrame::TEME);
  if (!candidate_state) return std::unexpected(Error::from(candidate_state.error()));

  auto propagated = propagate_covariance(reference, *reference.cartesian_state, *reference.covariance, t,
                                         reference.integrator.settings().performance_priority);
  if (!propagated) {
    return std::unexpected(Error::from(propagated.error()).prefixed("reference covariance propagation failed: "));
  }
  auto reference_teme = propagated->to_type(teme_covariance_type(), *reference_state);
  if (!reference_teme) return std::unexpected(Error::from(reference_teme.error()));
  auto candidate_teme = candidate.covariance->to_type(teme_covariance_type(), *candidate_state);
  if (!candidate_teme) return std::unexpected(Error::from(candidate_teme.error()));

  auto x_reference = state_vector_of(*reference_state);
  auto x_candidate = state_vector_of(*candidate_state);
  if (!x_reference || !x_candidate) return filter_error("state missing velocity");
  const Eigen::VectorXd d = *x_candidate - *x_reference;

  // Adding the two covariances treats their errors as independent. Only the position and velocity
  // block enters, so further estimated parameters do not affect the distance.
  const Eigen::MatrixXd s = reference_teme->matrix().topLeftCorner(6, 6) + candidate_teme->matrix().topLeftCorner(6, 6);
  Eigen::LLT<Eigen::MatrixXd> factor(s);
  if (factor.info() != Eigen::Success)
    return filter_error("non-positive-definite combined covariance in plausibility gate");
  // For an offset along one uncorrelated axis, 30 km against a combined variance of 100 km² gives
  // 900 / 100 = 9. The default gate of 100 thus lies at ten combined standard deviations.
  const double distance = d.dot(factor.solve(d));
  if (std::isnan(distance) || !(distance <= plausibility_gate)) {
    return filter_error(fmt::format("squared Mahalanobis distance {} above the gate {}", distance, plausibility_gate));
  }
  return {};
}

// The replay has already offered the observations to the new filter, so the rejection bookkeeping
// restarts from zero. The last nominal estimate, has_converged and the cold re-fit counters are
// not touched here; cold_refit updates its own after this call.
void AdaptiveOrbitEstimator::adopt(RecoveryStrategy strategy, std::uint64_t recovered, UnscentedKalmanFilter replayed) {
  filter = std::move(replayed);
  rejected_buffer.clear();
  rejections_since_heavy = 0;
  failing_inflations_used = 0;
  consecutive_rejections = 0;
  consecutive_accepts = 0;
  rejection_run_start.reset();
  last_recovery_strategy = strategy;
  last_recovery_observations_recovered = recovered;
  mode = EstimationFilterMode::Recovering;
}

// Tries the ballistic candidate before the maneuver one and changes the estimator only in the
// final adopt, so an early return on a stop request leaves everything as it was.
void AdaptiveOrbitEstimator::heavy_recovery() {
  if (rejected_buffer.size() < ADAPTIVE_MINIMUM_FIT_OBSERVATIONS) return;
  const std::vector<Observation> buffer = rejected_buffer;
  const std::uint64_t n = buffer.size();
  struct Best {
    RecoveryStrategy strategy;
    std::uint64_t accepted;
    UnscentedKalmanFilter filter;
  };
  std::optional<Best> best;
  for (const RecoveryStrategy strategy : {RecoveryStrategy::Bls, RecoveryStrategy::Maneuver}) {
    if (parallel::stop_requested()) return;
    auto candidate = fit_recovery_candidate(strategy, buffer);
    if (!candidate) continue;
    // Only the ballistic candidate has to stay near the reference. A maneuver is expected to leave
    // it and is bounded by the delta-v ceiling in the fit instead.
    if (strategy == RecoveryStrategy::Bls && !plausibility_test(*candidate)) continue;
    if (parallel::stop_requested()) return;
    auto [accepted, replayed] = replay_candidate(*candidate, buffer);
    // The strict comparison lets the ballistic candidate win a tie: with 5 accepted by each it
    // stays, and the maneuver needs 6 to replace it.
    if (!best || accepted > best->accepted) best.emplace(Best{strategy, accepted, std::move(replayed)});
    // Once the ballistic replay takes the whole buffer, the maneuver could at best tie, so its fit
    // is skipped.
    if (strategy == RecoveryStrategy::Bls && accepted >= n) break;
  }
  // A stop during the last replay leaves a partial count, which must not decide the adoption.
  if (parallel::stop_requested()) return;
  if (best && best->accepted >= 1) adopt(best->strategy, best->accepted, std::move(best->filter));
}

void AdaptiveOrbitEstimator::cold_refit() {
  // Requires six observations beyond the count at the previous attempt: after one that left 7 in
  // the list, the next waits for 13. Returning here or at the arc size check does not use up an
  // attempt.
  if (incoming_seen.empty() || incoming_seen.size() < incoming_len_at_last_refit + ADAPTIVE_MINIMUM_FIT_OBSERVATIONS) {
    return;
  }
  // The minimum is searched for because the list is not assumed to be in time order.
  ModifiedJulianDate earliest = incoming_seen.front().epoch();
  for (const auto& o : incoming_seen) {
    if (stored_before(o.epoch(), earliest)) earliest = o.epoch();
  }
  // Reaching back by the smoothing lag brings in the a-priori observations just before the first
  // incoming one; older ones stay out of the fit.
  const ModifiedJulianDate window_start = earliest - filter.core.smoothing_lag;
  std::vector<Observation> arc;
  for (const auto& o : a_priori_observations) {
    if (!stored_before(o.epoch(), window_start)) arc.push_back(o);
  }
  for (const auto& o : incoming_seen) {
    if (!stored_before(o.epoch(), window_start)) arc.push_back(o);
  }
  if (arc.size() < ADAPTIVE_MINIMUM_FIT_OBSERVATIONS) return;

  // The first attempt assumes no maneuver; later ones allow for one.
  const RecoveryStrategy strategy = cold_refits == 0 ? RecoveryStrategy::ColdBls : RecoveryStrategy::ColdManeuver;
  if (auto candidate = fit_recovery_candidate(strategy, arc); candidate && !parallel::stop_requested()) {
    // Only the incoming observations are replayed, so the accepted count is not raised by a-priori
    // ones that the fit has also used.
    auto [accepted, replayed] = replay_candidate(*candidate, incoming_seen);
    if (accepted >= 1 && !parallel::stop_requested()) {
      adopt(strategy, accepted, std::move(replayed));
      // From here on the estimator counts as warm, and the cold buffer has served its purpose.
      has_converged = true;
      incoming_seen.clear();
    }
  }
  // Has to follow the clear above: an adopted re-fit records 0, a failed one the current length,
  // from which the next six are counted.
  incoming_len_at_last_refit = incoming_seen.size();
  ++cold_refits;
}

}  // namespace nv
