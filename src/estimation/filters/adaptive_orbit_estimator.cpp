/*
 * Feeds observations to an unscented Kalman filter and reacts when the filter starts rejecting
 * them. process_observation turns each accept or reject into run counters and a mode. Before
 * convergence, a long enough run of rejections leads to a cold refit; afterwards it leads to
 * inflation and then to heavy recovery, until enough accepts in a row restore nominal tracking.
 * Separately, the back-propagation methods compare the current estimate with the a-priori
 * observations and cache one RMS by estimate epoch. Setters that alter the filter also discard its
 * results.
 */
#include "estimation/filters/adaptive_orbit_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "estimation/satellite/residuals.hpp"
#include "parallel/cancel.hpp"

namespace nv {
namespace {

// The covariance an a-priori without one gets: 0.5 km and 5e-5 km/s per axis in TEME.
CovarianceMatrix default_a_priori_covariance() {
  Eigen::VectorXd diagonal(6);
  // Variances are squared sigmas: 0.5² is 0.25 km², and (5e-5)² is 2.5e-9 km²/s².
  diagonal << 0.25, 0.25, 0.25, 2.5e-9, 2.5e-9, 2.5e-9;
  return *CovarianceMatrix::try_new(diagonal.asDiagonal(), teme_covariance_type());
}

// Keeps the latest ADAPTIVE_BUFFER_LIMIT entries after a push.
void push_bounded(std::vector<Observation>& buffer, const Observation& observation) {
  buffer.push_back(observation);
  if (buffer.size() > ADAPTIVE_BUFFER_LIMIT) {
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(buffer.size() - ADAPTIVE_BUFFER_LIMIT));
  }
}

// later − earlier in seconds, nothing when the systems cannot be reconciled.
std::optional<double> seconds_since(const ModifiedJulianDate& later, const ModifiedJulianDate& earlier) {
  auto span = later.difference(earlier);
  if (!span) return std::nullopt;
  return adaptive_span_seconds(*span);
}

bool span_positive(TimeSpan span) { return adaptive_span_seconds(span) > 0.0; }

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  // Comparing against max − b avoids the wrap that a + b could suffer. Very large settings then
  // give a threshold that is practically out of reach instead of a small one.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string_view recovery_strategy_label(RecoveryStrategy strategy) {
  switch (strategy) {
    case RecoveryStrategy::Bls:
      return "bls";
    case RecoveryStrategy::Maneuver:
      return "maneuver";
    case RecoveryStrategy::ColdBls:
      return "cold-bls";
    case RecoveryStrategy::ColdManeuver:
      return "cold-maneuver";
  }
  return "bls";
}

double adaptive_span_seconds(TimeSpan span) {
  // The largest day count, about 1.07e14, whose product with 86 400 still fits in 64 bits. Longer
  // spans saturate, since signed overflow is undefined. One day plus 500 000 000 ns gives 86400.5.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 86'400;
  std::int64_t whole = 0;
  if (span.days > limit) {
    whole = std::numeric_limits<std::int64_t>::max();
  } else if (span.days < -limit) {
    whole = std::numeric_limits<std::int64_t>::min();
  } else {
    whole = span.days * 86'400;
  }
  return static_cast<double>(whole) + static_cast<double>(span.nanoseconds) * 1e-9;
}

// ---- the back-propagation cache ----------------------------------------------------------------

std::optional<std::optional<double>> BackPropagationCache::lookup(const Key& key) const {
  std::lock_guard lock(mutex_);
  // The outer optional tells hit from miss, the inner one is the cached value. A hit may therefore
  // hold nothing, meaning the RMS was computed and no residual contributed.
  if (entry_ && entry_->first == key) return entry_->second;
  return std::nullopt;
}

void BackPropagationCache::store(Key key, std::optional<double> value) const {
  std::lock_guard lock(mutex_);
  // There is a single slot, so storing under a new epoch replaces the previous value.
  entry_ = std::pair{std::move(key), value};
}

void BackPropagationCache::clear() const {
  std::lock_guard lock(mutex_);
  entry_.reset();
}

// ---- construction and settings -----------------------------------------------------------------

FilterExpected<AdaptiveOrbitEstimator> AdaptiveOrbitEstimator::create(const Satellite& a_priori,
                                                                      std::vector<Observation> a_priori_observations) {
  if (!a_priori.cartesian_state) {
    return filter_error("a_priori must have a cartesian_state to initialize the Kalman filter");
  }
  auto filter = UnscentedKalmanFilter::create({}, a_priori);
  if (!filter) return filter_error("a_priori must have a cartesian_state to initialize the Kalman filter");
  filter->core.set_innovation_gate_escalation(std::nullopt);
  AdaptiveOrbitEstimator estimator{.filter = std::move(*filter), .a_priori = a_priori.clone()};
  // The filter was built from the caller's a_priori; the default covariance goes only into the
  // stored clone.
  if (!estimator.a_priori.covariance) estimator.a_priori.covariance = default_a_priori_covariance();
  estimator.a_priori_observations = std::move(a_priori_observations);
  return estimator;
}

void AdaptiveOrbitEstimator::set_inflation_factor(double value) {
  // NaN needs its own test because std::max(NaN, 1.0) returns NaN. The floor of 1 keeps the factor
  // from shrinking what it multiplies.
  inflation_factor = std::isnan(value) ? 1.0 : std::max(value, 1.0);
}
void AdaptiveOrbitEstimator::set_plausibility_gate(double value) {
  plausibility_gate = std::isnan(value) ? 0.0 : std::max(value, 0.0);
}
void AdaptiveOrbitEstimator::set_maximum_candidate_delta_v(double value) {
  maximum_candidate_delta_v = std::isnan(value) ? 0.0 : std::max(value, 0.0);
}
void AdaptiveOrbitEstimator::set_minimum_trigger_span(TimeSpan span) {
  // Zero and negative spans are stored as an empty span, which trigger_test() reads as having no
  // time condition.
  minimum_trigger_span = span_positive(span) ? span : TimeSpan{};
}
void AdaptiveOrbitEstimator::set_minimum_heavy_retry_span(TimeSpan span) {
  minimum_heavy_retry_span = span_positive(span) ? span : TimeSpan{};
}
void AdaptiveOrbitEstimator::set_process_noise(const ProcessNoise& noise) {
  filter.invalidate_results();
  filter.core.set_process_noise(noise);
  // The cache key is only the estimate's epoch, so an RMS from before the change would otherwise
  // still match.
  back_propagation_cache.clear();
}
void AdaptiveOrbitEstimator::set_smoothing_lag(TimeSpan lag) {
  filter.invalidate_results();
  filter.core.set_smoothing_lag(lag);
  back_propagation_cache.clear();
}
void AdaptiveOrbitEstimator::set_adaptive_process_noise(bool enabled) {
  filter.invalidate_results();
  filter.core.set_adaptive_process_noise(enabled);
  back_propagation_cache.clear();
}
void AdaptiveOrbitEstimator::set_innovation_gate_chi_squared(std::optional<double> value) {
  filter.invalidate_results();
  filter.core.set_innovation_gate_chi_squared(value);
}

// ---- the mode machine --------------------------------------------------------------------------

bool AdaptiveOrbitEstimator::trigger_test(const ModifiedJulianDate& epoch) const {
  // Both the count and the elapsed time must be met. With a trigger of 3 and a 60 s span, three
  // rejections within 40 s do not fire, but a further one at 60 s does. Epochs whose time systems
  // do not reconcile never satisfy the time condition.
  if (consecutive_rejections < recovery_trigger) return false;
  if (!span_positive(minimum_trigger_span)) return true;
  if (!rejection_run_start) return false;
  const auto elapsed = seconds_since(epoch, *rejection_run_start);
  return elapsed && *elapsed >= adaptive_span_seconds(minimum_trigger_span);
}

bool AdaptiveOrbitEstimator::retry_test(const ModifiedJulianDate& epoch) const {
  // Without a configured span or an earlier attempt there is nothing to wait for.
  if (!span_positive(minimum_heavy_retry_span) || !last_heavy_attempt) return true;
  const auto elapsed = seconds_since(epoch, *last_heavy_attempt);
  return elapsed && *elapsed >= adaptive_span_seconds(minimum_heavy_retry_span);
}

FilterExpected<bool> AdaptiveOrbitEstimator::process_observation(const Observation& observation) {
  const ModifiedJulianDate epoch = observation.epoch();
  // Buffered before the filter runs, so rejected observations and ones that end in an error are
  // held as well.
  if (!has_converged) push_bounded(incoming_seen, observation);
  auto accepted = filter.process_observation(observation);
  // An error returns before any counter or mode changes.
  if (!accepted) return accepted;

  if (*accepted) {
    consecutive_rejections = 0;
    rejection_run_start.reset();
    ++consecutive_accepts;
    ++accepted_total;
    // accepted_total is not reset by rejections, so the accepts needed for convergence do not have
    // to be consecutive.
    if (accepted_total >= ADAPTIVE_CONVERGENCE_ACCEPTS && !has_converged) {
      has_converged = true;
      incoming_seen.clear();
    }
    // Outside nominal mode, an accept only counts towards promotion, and a rejection sets that
    // count back to zero. With promotion_accepts at 3, the first two return here with the rejected
    // buffer intact and the third restores nominal mode.
    if (mode != EstimationFilterMode::Nominal && consecutive_accepts < promotion_accepts) return true;
    // Nominal tracking, or a promotion back to it.
    mode = EstimationFilterMode::Nominal;
    consecutive_accepts = 0;
    rejected_buffer.clear();
    rejections_since_heavy = 0;
    failing_inflations_used = 0;
    return true;
  }

  consecutive_accepts = 0;
  // The post-increment compares the old count, so only the first rejection of a run sets its
  // start.
  if (consecutive_rejections++ == 0) rejection_run_start = epoch;
  push_bounded(rejected_buffer, observation);

  if (!has_converged) {
    if (trigger_test(epoch)) {
      // Once the refit limit is reached the mode becomes Failing and no further cold refit starts
      // from here.
      if (cold_refits >= ADAPTIVE_MAXIMUM_COLD_REFITS) {
        mode = EstimationFilterMode::Failing;
      } else {
        mode = EstimationFilterMode::Recovering;
        cold_refit();
      }
    }
    // Returning here keeps the switch below, with its inflation and heavy recovery, for converged
    // estimators.
    return false;
  }

  switch (mode) {
    case EstimationFilterMode::Nominal:
      if (consecutive_rejections == 1) {
        // The last estimate of normal tracking: the reference every candidate is measured from.
        if (auto estimate = filter.state_at_epoch()) last_nominal_estimate = std::move(*estimate);
      }
      if (trigger_test(epoch)) {
        mode = EstimationFilterMode::Recovering;
        inflate_for_recovery();
      }
      break;
    case EstimationFilterMode::Recovering:
      inflate_for_recovery();
      // With a trigger of 3 and an escalation of 5, the eighth rejection in a row escalates. One
      // accept in between restarts the count without leaving Recovering, unless it completes the
      // promotion.
      if (consecutive_rejections >= saturating_sum(recovery_trigger, escalation_rejections)) {
        mode = EstimationFilterMode::Failing;
        rejections_since_heavy = 0;
        failing_inflations_used = 0;
        // Recorded before the attempt, so the retry wait applies whatever its outcome.
        last_heavy_attempt = epoch;
        heavy_recovery();
      }
      break;
    case EstimationFilterMode::Failing:
      // Only an inflation that reports success uses up the budget; once that is spent, the call is
      // skipped.
      if (failing_inflations_used < maximum_failing_inflations && inflate_for_recovery()) ++failing_inflations_used;
      // The count rises even while retry_test() refuses, so after the wait has passed the next
      // rejection can start the attempt at once.
      if (++rejections_since_heavy >= ADAPTIVE_HEAVY_RETRY_REJECTIONS && retry_test(epoch)) {
        rejections_since_heavy = 0;
        last_heavy_attempt = epoch;
        heavy_recovery();
      }
      break;
  }
  return false;
}

// ---- back propagation --------------------------------------------------------------------------

FilterExpected<std::vector<ObservationResidual>> AdaptiveOrbitEstimator::back_propagation_residuals() const {
  if (a_priori_observations.empty()) return std::vector<ObservationResidual>{};
  Satellite estimate = a_priori.clone();
  // Before the filter holds an estimate, the a-priori satellite itself is compared with the
  // observations.
  if (filter.core.estimate) {
    auto current = filter.state_at_epoch();
    if (!current) return std::unexpected(current.error());
    estimate = std::move(*current);
  }
  auto residuals = satellite_residuals(estimate, a_priori_observations);
  if (!residuals) return std::unexpected(residuals.error());
  return std::move(*residuals);
}

FilterExpected<std::optional<double>> AdaptiveOrbitEstimator::back_propagation_clos_rms() const {
  BackPropagationCache::Key key;
  // Without an estimate the key stays empty, which gives the a-priori result its own cache
  // identity.
  if (filter.core.estimate) key = filter.core.estimate->epoch;
  if (auto hit = back_propagation_cache.lookup(key)) return *hit;
  auto residuals = back_propagation_residuals();
  // Errors are returned without being stored, so the next call tries again.
  if (!residuals) return std::unexpected(residuals.error());
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto& r : *residuals) {
    if (!r.cross_line_of_sight) continue;
    sum += *r.cross_line_of_sight * *r.cross_line_of_sight;
    ++count;
  }
  const std::optional<double> value =
      count == 0 ? std::nullopt : std::optional(std::sqrt(sum / static_cast<double>(count)));
  // An empty value is stored too, which spares repeated propagation when no residual has a
  // cross-line-of-sight part.
  back_propagation_cache.store(key, value);
  return value;
}

}  // namespace nv
