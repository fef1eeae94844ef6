// A self-relaxing sequential orbit determiner around one unscented filter.
//
// Observations go through the filter one at a time. While the filter keeps accepting, the
// estimator only counts. A run of rejections starts recovery: before the filter has established
// a trusted fit (cold) the orbit is re-fitted by batch least squares over the a-priori arc plus
// what came in so far; once it has (warm) the covariance is inflated first and, past an
// escalation threshold, a heavy search fits a ballistic and a single-maneuver candidate over the
// rejected observations and keeps the one whose re-seeded filter takes most of them back.
// Recovery never fails: an attempt that does not work only leaves its candidate unadopted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "enums/estimation_options.hpp"
#include "frames/cartesian_vector.hpp"
#include "estimation/filters/unscented_kalman_filter.hpp"

namespace nv {

// How an adopted recovery candidate was fitted.
enum class RecoveryStrategy : std::uint8_t { Bls = 0, Maneuver = 1, ColdBls = 2, ColdManeuver = 3 };

// "bls", "maneuver", "cold-bls", "cold-maneuver".
std::string_view recovery_strategy_label(RecoveryStrategy strategy);

// The most observations either buffer keeps (the latest win).
inline constexpr std::size_t ADAPTIVE_BUFFER_LIMIT = 100;
// Accepted observations after which the filter counts as converged.
inline constexpr std::uint64_t ADAPTIVE_CONVERGENCE_ACCEPTS = 6;
// Rejections in Failing between two heavy recoveries.
inline constexpr std::uint64_t ADAPTIVE_HEAVY_RETRY_REJECTIONS = 5;
// Cold re-fit attempts before the estimator gives up and reports Failing.
inline constexpr std::uint64_t ADAPTIVE_MAXIMUM_COLD_REFITS = 2;
// Fewest observations a candidate fit (and the new-observation step of a cold re-fit) needs.
inline constexpr std::size_t ADAPTIVE_MINIMUM_FIT_OBSERVATIONS = 6;
// Weighted RMS up to which an iteration-limited fit still gives a candidate.
inline constexpr double ADAPTIVE_ITERATION_LIMIT_WEIGHTED_RMS = 10.0;

// The cached back-propagation RMS, keyed by the filter epoch it was computed at.
class BackPropagationCache {
 public:
  BackPropagationCache() = default;
  BackPropagationCache(const BackPropagationCache&) {}
  BackPropagationCache& operator=(const BackPropagationCache&) { return *this; }

  using Key = std::optional<ModifiedJulianDate>;
  // The cached value for `key` (outer optional: hit or miss).
  std::optional<std::optional<double>> lookup(const Key& key) const;
  void store(Key key, std::optional<double> value) const;
  void clear() const;

 private:
  mutable std::mutex mutex_;
  mutable std::optional<std::pair<Key, std::optional<double>>> entry_;
};

struct AdaptiveOrbitEstimator {
  UnscentedKalmanFilter filter;
  Satellite a_priori;
  std::optional<Satellite> last_nominal_estimate;
  std::vector<Observation> a_priori_observations;
  std::vector<Observation> rejected_buffer;
  std::vector<Observation> incoming_seen;
  std::optional<RecoveryStrategy> last_recovery_strategy;
  std::uint64_t last_recovery_observations_recovered = 0;
  std::optional<ModifiedJulianDate> rejection_run_start;
  std::optional<ModifiedJulianDate> last_heavy_attempt;
  std::uint64_t consecutive_rejections = 0;
  std::uint64_t consecutive_accepts = 0;
  std::uint64_t recovery_trigger = 5;
  std::uint64_t escalation_rejections = 5;
  std::uint64_t promotion_accepts = 3;
  double inflation_factor = 4.0;
  double plausibility_gate = 100.0;
  double maximum_candidate_delta_v = 0.5;  // km/s
  std::uint64_t maximum_failing_inflations = 4;
  std::uint64_t failing_inflations_used = 0;
  TimeSpan minimum_trigger_span{};
  TimeSpan minimum_heavy_retry_span{};
  std::uint64_t rejections_since_heavy = 0;
  std::uint64_t accepted_total = 0;
  std::uint64_t cold_refits = 0;
  std::uint64_t incoming_len_at_last_refit = 0;
  BackPropagationCache back_propagation_cache;
  bool has_converged = false;
  EstimationFilterMode mode = EstimationFilterMode::Nominal;

  // The filter as `UnscentedKalmanFilter::create` builds it from no observations, with the gate
  // escalation off; fails when the satellite has no Cartesian state.
  static FilterExpected<AdaptiveOrbitEstimator> create(const Satellite& a_priori,
                                                       std::vector<Observation> a_priori_observations);

  // One observation through the filter and the mode machine; true when the filter accepted it.
  // A failing filter step is returned and changes nothing past the cold buffer.
  FilterExpected<bool> process_observation(const Observation& observation);

  // One residual per a-priori observation against the current estimate (the a-priori before the
  // first observation).
  FilterExpected<std::vector<ObservationResidual>> back_propagation_residuals() const;
  // sqrt(mean cross-line-of-sight²) over those residuals, cached per filter epoch; nothing when
  // no residual carries a cross-line-of-sight distance.
  FilterExpected<std::optional<double>> back_propagation_clos_rms() const;

  // Setters with the clamps the Python properties document.
  void set_recovery_trigger(std::uint64_t value) { recovery_trigger = std::max<std::uint64_t>(value, 1); }
  void set_escalation_rejections(std::uint64_t value) { escalation_rejections = std::max<std::uint64_t>(value, 1); }
  void set_promotion_accepts(std::uint64_t value) { promotion_accepts = std::max<std::uint64_t>(value, 1); }
  void set_inflation_factor(double value);
  void set_plausibility_gate(double value);
  void set_maximum_candidate_delta_v(double value);
  void set_minimum_trigger_span(TimeSpan span);
  void set_minimum_heavy_retry_span(TimeSpan span);
  void set_process_noise(const ProcessNoise& noise);
  void set_smoothing_lag(TimeSpan lag);
  void set_adaptive_process_noise(bool enabled);
  void set_innovation_gate_chi_squared(std::optional<double> value);

  // ---- recovery -------------------------------------------------------------------------------
  // Scales the filter covariance by `inflation_factor` when every scaled equinoctial variance
  // stays within its bound; true when it did.
  bool inflate_for_recovery();
  // The batch least-squares candidate under `strategy`, or nothing.
  std::optional<Satellite> fit_recovery_candidate(RecoveryStrategy strategy,
                                                  const std::vector<Observation>& observations) const;
  // A filter seeded from `candidate` with this one's tuning, fed `observations`; the accepted count.
  std::pair<std::uint64_t, UnscentedKalmanFilter> replay_candidate(const Satellite& candidate,
                                                                   const std::vector<Observation>& observations) const;
  // The squared Mahalanobis distance test of a ballistic candidate against the reference; the
  // failure text is the reason it failed.
  FilterExpected<void> plausibility_test(const Satellite& candidate) const;
  void heavy_recovery();
  void cold_refit();

 private:
  bool trigger_test(const ModifiedJulianDate& epoch) const;
  bool retry_test(const ModifiedJulianDate& epoch) const;
  void adopt(RecoveryStrategy strategy, std::uint64_t recovered, UnscentedKalmanFilter replayed);
};

// Whether a batch fit's termination gives a recovery candidate: converged, or stopped at the
// iteration limit with a weighted RMS of at most ADAPTIVE_ITERATION_LIMIT_WEIGHTED_RMS.
bool recovery_fit_usable(std::optional<BLSTerminationReason> reason, std::optional<double> weighted_rms);
// Whether an estimated maneuver is present with a finite magnitude of at most `ceiling` [km/s].
bool recovery_delta_v_usable(const std::optional<CartesianVector>& delta_v, double ceiling);

// The seconds of a span as the estimator's span tests compare them.
double adaptive_span_seconds(TimeSpan span);

}  // namespace nv
