// `AdaptiveOrbitEstimator`: the self-relaxing sequential orbit determiner. The long calls
// (processing, estimates, back propagation) run with the interpreter lock released; processing
// also stops on Ctrl-C, abandoning only the recovery attempt in progress.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/core/python.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/estimation/filters.hpp"
#include "bindings/time/classes.hpp"
#include "estimation/filters/adaptive_orbit_estimator.hpp"

// Wraps the adaptive orbit estimator for Python as a constructor, a set of actions and a set of
// properties. Data enters through the constructor and process_observation, which advances the
// filter held inside the estimator; the properties then read the outcome, either from the
// estimator itself or by going through its filter member. Tuning values are writable properties,
// so they can be changed between observations. Small adapters turn absent records and recovery
// labels into values Python can take.
NV_PY_DECLARE_CLASS(nv::AdaptiveOrbitEstimator)

namespace nv::py {
namespace {

// Adapter for the last_step property. The final hop is a free function taking the filter's core,
// not a member, so a chain of member pointers like the one behind epoch would not express it. An
// empty optional reaches Python as None.
std::optional<StampedFilterStepResult> filter_last_step(const AdaptiveOrbitEstimator& e) {
  return stamped_last_step(e.filter.core);
}

}  // namespace
}  // namespace nv::py

// A False from process_observation covers two outcomes, a plain rejection and a rejection whose
// recovery was adopted. The mode and recovery properties, read after the call, give the caller the
// rest of the picture.
NV_PY_CLASS(nv::AdaptiveOrbitEstimator, "AdaptiveOrbitEstimator", "estimation") {
  using namespace nv;
  using namespace nv::py;
  using E = AdaptiveOrbitEstimator;
  // Recovery escalates on consecutive rejections, so the thresholds add up. Suppose a converged
  // filter has recovery_trigger 3 and escalation_rejections 4: the third rejection in a row can
  // start inflation, and the heavy search waits for 3 + 4 = 7. An accept in between restarts the
  // count, and minimum_trigger_span can hold back the start when rejections arrive close together.
  // The inflation factor multiplies the covariance, not the standard deviation: a factor of 4
  // doubles each sigma.
  Class<E> c(R"(A self-relaxing sequential orbit determiner around one unscented Kalman filter.

Observations are processed one at a time. A run of gate rejections starts recovery: before the
filter has converged (six accepted observations) the orbit is re-fitted by batch least squares
over the a-priori arc plus the observations received; afterwards the covariance is inflated and,
after ``recovery_trigger + escalation_rejections`` rejections, a ballistic and a single-maneuver
fit over the rejected observations are replayed through a re-seeded filter and the better one
is adopted. ``promotion_accepts`` accepts in a row return the mode to Nominal.

The innovation gate is unset at construction: until ``set_innovation_gate_chi_squared`` is
called every observation is accepted and no recovery can start.

Attributes:
    mode (EstimationFilterMode): Nominal, Recovering or Failing.
    epoch (ModifiedJulianDate | None): The epoch of the filter's last filtered state.
    last_step (FilterStepResult | None): The filter's latest step record.
    has_converged (bool): Whether the filter has established a trusted fit.
    current_estimate (Satellite): The filter's current estimate with its covariance.
    last_recovery_strategy (str | None): "bls", "maneuver", "cold-bls" or "cold-maneuver".
    back_propagation_clos_rms (float | None): RMS cross-line-of-sight closure [km] of the
        a-priori observations against the current estimate.)");
  // Member pointers in a getter are followed from left to right, so epoch goes from the estimator
  // to its filter, to that filter's core, to the epoch. A getter and its setter are tied by
  // repeating the same property name, so both strings must be renamed together.
  // maximum_failing_inflations is bound as a bare field, with no set function to inspect the
  // value. current_estimate and back_propagation_clos_rms read like attributes but are among the
  // long calls, so a loop does better to read them once and keep the result.
  c.init<&E::create>({"a_priori", "a_priori_observations"})
      .method<&E::process_observation>("process_observation", {"observation"},
                                       R"(Process one observation through the filter and the recovery logic.

Args:
    observation (Observation): The observation (copied).

Returns:
    bool: True when the filter accepted it; False when rejected, also when the rejection
        triggered a recovery that was adopted.

Raises:
    ValueError: when the filter step fails.)",
                                       interruptible_call)
      .method<&E::set_innovation_gate_chi_squared>(
          "set_innovation_gate_chi_squared", {arg("value", none)},
          R"(Set the gate on the normalised innovation squared; None removes it.

Args:
    value (float | None): The chi-squared threshold (not validated).)")
      .method<&E::set_process_noise>(
          "set_process_noise", {"process_noise"},
          R"(Replace the filter's process-noise model (copied; checked at the next prediction).

Args:
    process_noise (ProcessNoise): The model.)")
      .method<&E::set_smoothing_lag>("set_smoothing_lag", {"lag"},
                                     R"(Set the filter's fixed-lag smoothing window (zero turns smoothing off).

Args:
    lag (TimeSpan): The window (not validated).)")
      .method<&E::set_adaptive_process_noise>(
          "set_adaptive_process_noise", {"enabled"},
          R"(Switch the filter's adaptive process noise, resetting its scales and history.

Args:
    enabled (bool): The switch.)")
      .method<&E::back_propagation_residuals>("back_propagation_residuals", {},
                                              R"(Residuals of the a-priori observations against the current estimate.

Returns:
    list[ObservationResidual]: One per a-priori observation; empty without any.

Raises:
    ValueError: when the estimate or a residual cannot be formed.)",
                                              release_gil)
      .getter<&E::mode>("mode", "The estimator's health: Nominal, Recovering or Failing.")
      .getter<&E::filter, &UnscentedKalmanFilter::core, &KalmanFilterCore::estimate_epoch>(
          "epoch", "The epoch of the filter's last filtered state, or None before the first observation.")
      .getter<&filter_last_step>("last_step", "The filter's newest step record, or None.")
      .getter<&E::has_converged>("has_converged", "Whether the filter has converged.")
      .getter<&E::filter, &UnscentedKalmanFilter::state_at_epoch>(
          "current_estimate", "The filter's current estimate as a satellite with its covariance in Inertial(TEME).",
          release_gil)
      .getter<&E::recovery_trigger>("recovery_trigger", "Consecutive rejections that start recovery (at least 1).")
      .setter<&E::set_recovery_trigger>("recovery_trigger")
      .getter<&E::escalation_rejections>("escalation_rejections",
                                         "Further rejections in Recovering before the heavy search (at least 1).")
      .setter<&E::set_escalation_rejections>("escalation_rejections")
      .getter<&E::promotion_accepts>("promotion_accepts",
                                     "Consecutive accepts that return the mode to Nominal (at least 1).")
      .setter<&E::set_promotion_accepts>("promotion_accepts")
      .getter<&E::inflation_factor>("inflation_factor", "Covariance multiplier of one recovery inflation (at least 1).")
      .setter<&E::set_inflation_factor>("inflation_factor")
      .getter<&E::plausibility_gate>(
          "plausibility_gate", "Largest squared Mahalanobis distance of a ballistic candidate from the reference.")
      .setter<&E::set_plausibility_gate>("plausibility_gate")
      .getter<&E::maximum_candidate_delta_v>("maximum_candidate_delta_v",
                                             "Largest delta-v magnitude of a maneuver candidate [km/s].")
      .setter<&E::set_maximum_candidate_delta_v>("maximum_candidate_delta_v")
      .field<&E::maximum_failing_inflations>(
          "maximum_failing_inflations", "Inflations allowed in Failing between heavy recoveries (0 disables them).")
      .getter<&E::minimum_trigger_span>("minimum_trigger_span",
                                        "Shortest rejection run that may start recovery (zero: no minimum).")
      .setter<&E::set_minimum_trigger_span>("minimum_trigger_span")
      .getter<&E::minimum_heavy_retry_span>("minimum_heavy_retry_span",
                                            "Shortest time between two heavy recoveries in Failing (zero: no minimum).")
      .setter<&E::set_minimum_heavy_retry_span>("minimum_heavy_retry_span")
      .getter<&E::consecutive_rejections>("consecutive_rejections", "Rejections since the last accept.")
      .getter(
          "last_recovery_strategy",
          [](const E& e) -> std::optional<std::string> {
            // No adopted candidate means an empty optional, which Python sees as None; testing
            // first also keeps the dereference below valid. The label is copied into a
            // std::string, so the returned text does not depend on the estimator's lifetime.
            if (!e.last_recovery_strategy) return std::nullopt;
            return std::string(recovery_strategy_label(*e.last_recovery_strategy));
          },
          "How the last adopted candidate was fitted, or None.")
      .getter(
          "last_recovery_observations_recovered",
          [](const E& e) -> std::optional<std::uint64_t> {
            // The count is a plain number and cannot itself say that nothing was adopted, so the
            // strategy decides. Without an adoption the result is None, whatever the counter
            // holds; after one, a result of 0 means that the re-seeded filter accepted none of the
            // buffered observations.
            if (!e.last_recovery_strategy) return std::nullopt;
            return e.last_recovery_observations_recovered;
          },
          "Buffered observations the filter re-seeded from the last adopted candidate accepted, or None.")
      .getter(
          "a_priori_observation_count", [](const E& e) { return e.a_priori_observations.size(); },
          "The number of a-priori observations.")
      .getter<&E::back_propagation_clos_rms>(
          "back_propagation_clos_rms", "RMS cross-line-of-sight closure [km] of the a-priori observations, or None.",
          release_gil);
  // The result of the long chain above is discarded, so the registrations count because they act
  // on c itself; returning c hands over the completed class.
  return c;
}
