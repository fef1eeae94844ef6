// `ExtendedKalmanFilter` and `UnscentedKalmanFilter`. The members both share (gate, escalation,
// adaptive noise, statistics, maneuver monitor) are added by one template, each bound to the
// filter core's own member; the core's setters count a revision, which the unscented filter's
// cached fixed-lag estimate is keyed on, so any change drops it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/core/python.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/estimation/filters.hpp"
#include "bindings/estimation/list_bounds.hpp"
#include "bindings/time/classes.hpp"
#include "estimation/filters/factorisation.hpp"

namespace nv::py {
namespace {

// Gives both filter types one function to bind as the last_step property. It reads the filter
// through a const reference, so looking at the last step leaves the estimate alone, and it returns
// an optional because a filter that has taken no step has no record; Python sees that as None.
// add_core_members instantiates it with its own F, which needs nothing more from the filter than a
// member called core.
template <class F>
std::optional<StampedFilterStepResult> last_step_of(const F& f) {
  // The core is passed, not the filter, so the extended and the unscented filter go through the
  // same stamped_last_step call and hand Python the same record type.
  return stamped_last_step(f.core);
}

// Runs the filter's own solve and wraps the outcome for Python. The filter comes in by non-const
// reference because solve works on the caller's object: after the call, the estimate, the id lists
// and the step record are read from that same filter. A failure passes through with its error
// unchanged, and a success gains the covariance type that tells a reader which elements the
// numbers are in.
template <class F>
FilterExpected<StampedFilterResult> stamped_solve(F& f) {
  // The result holds either the value or an error, so it has to be tested before it is
  // dereferenced; reading the value of a std::expected that holds an error is undefined behaviour.
  auto r = f.solve();
  // The error is wrapped again in std::unexpected because this function returns a different value
  // type from solve, so r cannot be returned as it is. No stamped result is built on this path.
  if (!r) return std::unexpected(r.error());
  // Moving out of r hands the steps over without copying them, which matters for long arcs; r is
  // not read afterwards. The type is fixed to equinoctial here, so a filter whose state were kept
  // in other elements could not use this helper without mislabelling its covariances.
  return StampedFilterResult{std::move(*r), CovarianceType::equinoctial()};
}

// Both filters' solve, returning the steps stamped with the equinoctial type their states are in.
template <class F>
Class<F>& add_solve(Class<F>& c) {
  // The keyword template is required because c depends on F; without it the compiler would read
  // the angle bracket after method as a less-than sign. The wrapper stamped_solve is bound in
  // place of F::solve, so Python gets the stamped result. The empty braces mean that solve takes
  // no arguments. Returning the Class reference lets both class bodies carry on their chain from
  // this call.
  return c.template method<&stamped_solve<F>>("solve", {},
                                              R"(Process every held observation in epoch order from the a-priori.

Returns:
    FilterResult: Every step and the final state.

Raises:
    ValueError: when there is no observation, one is held twice, or a step fails.)",
                                              interruptible_call);
}

// The text of process_observation; `accepted` says what its flag means.
#define NV_PROCESS_OBSERVATION_DOC(accepted)                               \
  "Process one more observation from the current estimate.\n\n"            \
  "Args:\n"                                                                \
  "    observation (Observation): The observation (copied).\n\n"           \
  "Returns:\n"                                                             \
  "    bool: " accepted                                                    \
  "\n\n"                                                                   \
  "Raises:\n"                                                              \
  "    ValueError: when the observation was already given to the filter\n" \
  "        or the step fails; the filter is then unchanged.\n"             \
  "    KeyboardInterrupt: on Ctrl-C; the filter is then unchanged."

// Registers the members both filters offer under the same Python names. Most bindings name two
// member pointers, first F::core and then the KalmanFilterCore function, so a call from Python
// goes to the core inside the filter with no forwarding function in between. Two differ: last_step
// goes through last_step_of, and residuals is bound to the filter's own function. A type used as F
// must therefore have both a core and a residuals member.
template <class F>
Class<F>& add_core_members(Class<F>& c) {
  // One chained expression, with template before each call because c's type depends on F. Python
  // names are given as strings apart from the C++ ones: estimate_epoch appears as epoch and
  // total_rung_count as escalation_rung_count, so renaming a core function need not change the
  // Python interface. Properties without a setter line, such as process_noise_scale, are results
  // of the filter and not settings. By the rule given for the adaptive scale, a mean NIS/m of 4
  // with ewma 0.5 doubles the scale, before the clamp applies.
  return c
      .template method<&F::core, &KalmanFilterCore::set_process_noise>(
          "set_process_noise", {"process_noise"},
          R"(Replace the process-noise model (copied; checked at the next prediction).

Args:
    process_noise (ProcessNoise): The model; its dimension must match the state.)")
      .template method<&F::core, &KalmanFilterCore::set_adaptive_process_noise_parameters>(
          "set_adaptive_process_noise_parameters", {"window", "scale_min", "scale_max", "ewma"},
          R"(Tune the adaptive process-noise feedback.

Once ``window`` accepted updates have been seen, every further one multiplies the process-noise
scale by mean(NIS/m)**ewma over the trailing window, clamped to [scale_min, scale_max].

Args:
    window (int): Trailing accepted updates averaged (stored as at least 1).
    scale_min (float): Lower clamp of the scale.
    scale_max (float): Upper clamp of the scale.
    ewma (float): Exponent of the multiplicative nudge.)")
      .template method<&F::core, &KalmanFilterCore::maneuver_detection_score>(
          "get_maneuver_detection_score", {"sensor_id"},
          R"(The maneuver monitor's score for a sensor.

Args:
    sensor_id (str): The sensor's id.

Returns:
    float | None: The CUSUM score, or None when the sensor has contributed no sample.)")
      .template method<&F::core, &KalmanFilterCore::maneuver_detected>(
          "get_maneuver_detected", {"sensor_id"},
          R"(Whether the maneuver monitor flags a sensor (score of at least 12).

Args:
    sensor_id (str): The sensor's id.

Returns:
    bool: True when the sensor's score is at least 12.)")
      .template method<&F::core, &KalmanFilterCore::reset_maneuver_detector>(
          "reset_maneuver_detector", {}, "Empty the maneuver monitor; the estimate and tuning are untouched.")
      .template getter<&F::core, &KalmanFilterCore::estimate_epoch>(
          "epoch", "The epoch of the current estimate, or None before the first processed observation.")
      .template getter<&last_step_of<F>>("last_step", "The newest step record, or None.")
      .template getter<&F::residuals>("residuals",
                                      "Residuals of the held observations against the forward-filtered estimate.")
      .template getter<&F::core, &KalmanFilterCore::accepted_observation_ids>(
          "accepted_observation_ids", "Ids of the accepted observations, in processing order.")
      .template getter<&F::core, &KalmanFilterCore::rejected_observation_ids>(
          "rejected_observation_ids", "Ids of the observations not accepted, in processing order.")
      .template getter<&F::core, &KalmanFilterCore::estimate_drag>(
          "estimate_drag", "Whether the drag coefficient is appended to the state.")
      .template setter<&F::core, &KalmanFilterCore::set_estimate_drag>("estimate_drag")
      .template getter<&F::core, &KalmanFilterCore::estimate_srp>(
          "estimate_srp", "Whether the SRP coefficient is appended to the state.")
      .template setter<&F::core, &KalmanFilterCore::set_estimate_srp>("estimate_srp")
      .template getter<&F::core, &KalmanFilterCore::adaptive_process_noise>(
          "adaptive_process_noise", "Whether the process-noise scale adapts to the normalised innovations.")
      .template setter<&F::core, &KalmanFilterCore::set_adaptive_process_noise>("adaptive_process_noise")
      .template getter<&F::core, &KalmanFilterCore::process_noise_scale>(
          "process_noise_scale", "The adaptive multiplier on the discrete process noise.")
      .template getter<&F::core, &KalmanFilterCore::innovation_gate_chi_squared>(
          "innovation_gate_chi_squared", "The NIS threshold of the innovation gate, or None when gating is off.")
      .template setter<&F::core, &KalmanFilterCore::set_innovation_gate_chi_squared>("innovation_gate_chi_squared")
      .template getter<&F::core, &KalmanFilterCore::innovation_gate_escalation>(
          "innovation_gate_escalation", "The bounded covariance escalation after sustained rejection, or None.")
      .template setter<&F::core, &KalmanFilterCore::set_innovation_gate_escalation>("innovation_gate_escalation")
      .template getter<&F::core, &KalmanFilterCore::total_rung_count>(
          "escalation_rung_count", "Escalation rungs fired since construction or the last solve.")
      .template getter<&F::core, &KalmanFilterCore::consistency_window>(
          "consistency_window", "Length of the consistency window [observations].")
      .template setter<&F::core, &KalmanFilterCore::set_consistency_window>("consistency_window")
      .template getter<&F::core, &KalmanFilterCore::recent_normalized_nis_mean>(
          "recent_normalized_nis_mean", "Mean of the finite normalised NIS values in the consistency window, or None.")
      .template getter<&F::core, &KalmanFilterCore::recent_rejection_fraction>(
          "recent_rejection_fraction", "Fraction of the consistency window not accepted, or None when it is empty.");
}

// Takes one observation from Python into the extended filter. The call goes to the core's
// process_appended first, which receives the observation and a callback; the callback then runs
// the filter's own process_observation. Binding that function directly would leave out the core's
// part of the work. The unscented filter has no such wrapper here, because its process_observation
// is bound as it stands. The bool inside the result is the accepted flag, while an error means
// that no step was made.
FilterExpected<bool> process_one(ExtendedKalmanFilter& f, const Observation& observation) {
  // The lambda passes on its own parameter, which the core supplies, and not the outer
  // observation; swapping the two would discard whatever the core did to the observation
  // beforehand. It captures f by reference, so it must not be kept beyond this call.
  return f.core.process_appended(observation, [&f](const Observation& teme) { return f.process_observation(teme); });
}

}  // namespace
}  // namespace nv::py

// Describes the extended filter to Python. Its own members are its constructor, the
// single-observation step, replacement of the queue and of the a-priori, the covariance and
// estimate getters, and the choice of measurement partials; solve and the tuning members come from
// the two shared templates. The class name and module name given here also appear in the list that
// fills the estimation module, and the two have to agree.
NV_PY_CLASS(nv::ExtendedKalmanFilter, "ExtendedKalmanFilter", "estimation") {
  // The Class object needs a name because add_solve and add_core_members take it by non-const
  // reference, to which a temporary cannot bind. The attribute list in the text covers both the
  // members bound below and some that add_core_members adds, such as epoch and last_step, so a
  // change in either place may call for an edit here.
  Class<ExtendedKalmanFilter> c(R"(An extended Kalman filter in equinoctial elements.

The state is [a, af, ag, chi, psi, L], optionally followed by the drag and SRP coefficients. Each
step predicts the estimate to the observation epoch (the mean by full propagation of the
a-priori satellite model, the covariance by the two-body mean-longitude drift plus process noise
mapped from Cartesian coordinates), linearises the measurement model about the prediction,
gates the update on the normalised innovation squared and applies the Joseph-form update.

Attributes:
    epoch (ModifiedJulianDate | None): The epoch of the current estimate.
    last_step (FilterStepResult | None): The newest step record.
    residuals (list[ObservationResidual]): Residuals against the current estimate.
    covariance (CovarianceMatrix): The symmetrised equinoctial covariance of the estimate.
    current_estimate (Satellite): The estimate with its covariance in Inertial(TEME).
    analytic_jacobian (bool): Analytic (True) or finite-difference measurement partials.)");
  // The constructor goes through create, and add_solve wraps that call so the chain can continue
  // with the filter's own members. Both ways of handing over a list, the constructor and
  // set_observations, carry the same bound: 1,000,000 observations are taken and 1,000,001 are
  // refused. A new entry point that takes a list needs the bound as well. process_observation is
  // interruptible like solve, since a single step includes a full propagation and may take a
  // while.
  add_solve(c.init<&ExtendedKalmanFilter::create>({bounded("observations", MAX_OBSERVATIONS_PER_CALL), "a_priori"}))
      .method<&process_one>("process_observation", {"observation"},
                            NV_PROCESS_OBSERVATION_DOC("True when accepted, False when the gate rejected it."),
                            interruptible_call)
      .method<&ExtendedKalmanFilter::core, &KalmanFilterCore::set_observations>(
          "set_observations", {bounded("observations", MAX_OBSERVATIONS_PER_CALL)},
          R"(Replace the observation queue (copies; solve sorts them).

Args:
    observations (list[Observation]): The new queue.)")
      .method<&ExtendedKalmanFilter::core, &KalmanFilterCore::set_a_priori>(
          "set_a_priori", {"a_priori"},
          R"(Replace the a-priori satellite (copied; checked at the next seed).

Args:
    a_priori (Satellite): The seed of the next run.)")
      .getter<&ExtendedKalmanFilter::covariance>("covariance",
                                                 "The symmetrised equinoctial covariance of the estimate.")
      .getter<&ExtendedKalmanFilter::state_at_epoch>(
          "current_estimate", "The estimate as a satellite with its covariance in Inertial(TEME).")
      .field<&ExtendedKalmanFilter::analytic_jacobian>(
          "analytic_jacobian", "Analytic (True) or finite-difference (False) measurement partials.");
  // The value of the chain above is dropped, so its registrations must already be held in c
  // itself; this call adds the shared ones to the same object and returns it. A name registered
  // above should not be one that add_core_members also uses, or the class would be given two
  // definitions of it.
  return add_core_members(c);
}

// Describes the unscented filter to Python. Beyond what it shares with the extended filter it
// offers smoothing, sigma-point parameters, covariance inflation, priming with a past arc, and
// settings for failed updates, Huber weighting and measurement noise. Those settings live in
// KalmanFilterCore but are bound here and not in add_core_members, so the extended filter's Python
// class does not show them.
NV_PY_CLASS(nv::UnscentedKalmanFilter, "UnscentedKalmanFilter", "estimation") {
  // Named for the same reason as in the extended filter: the shared templates need an lvalue. The
  // epoch in this text comes from the core's estimate_epoch through add_core_members, whereas
  // current_estimate and covariance are bound below to the filter's own functions.
  Class<UnscentedKalmanFilter> c(R"(An unscented Kalman filter in equinoctial elements with smoothing.

The state is [a, af, ag, chi, psi, L], optionally followed by the drag and SRP coefficients.
Scaled sigma points are flown through the satellite propagation (every point for gaps of 120 s
or more, the mean alone below that), the update is gated on the normalised innovation squared
and may be Huber-weighted, and every covariance is certified before it is kept. The current
estimate is the state at the latest observation epoch, where the fixed-lag smoothed state is the
forward posterior; it is cached until the filter changes.

Attributes:
    epoch (ModifiedJulianDate | None): The epoch of the forward-filtered estimate.
    current_estimate (Satellite): The estimate at the latest observation, covariance in Inertial(TEME).
    covariance (CovarianceMatrix): The symmetrised equinoctial covariance of that estimate.
    smoothing_lag (TimeSpan): The fixed-lag window; zero or less turns smoothing off.
    skip_failed_updates (bool): Carry a failed update forward as a flagged step.
    robust_huber_threshold (float | None): Huber threshold on sqrt(NIS).
    measurement_noise_scale (float): Multiplier of the measurement sigmas.)");
  // Long calls differ in how they run: solve and process_observation are interruptible, while
  // smoothing, priming and the two estimate getters release the GIL so other Python threads can
  // proceed. The getters need this because the first read after a change may have to compute the
  // estimate that later reads take from the cache. Examples for the settings: a
  // measurement_noise_scale of 2 multiplies R by 4, and a Huber threshold of 3 corresponds to an
  // NIS of 9. With a lag of one hour and a seed at 12:00, priming uses observations from 11:00 to
  // 12:00, both ends included.
  add_solve(c.init<&UnscentedKalmanFilter::create>({bounded("observations", MAX_OBSERVATIONS_PER_CALL), "a_priori"}))
      .method<&UnscentedKalmanFilter::process_observation>(
          "process_observation", {"observation"},
          NV_PROCESS_OBSERVATION_DOC("True when accepted, False when rejected or skipped and flagged."),
          interruptible_call)
      .method<&UnscentedKalmanFilter::smooth>("smooth", {},
                                              R"(RTS-smoothed estimates of every step.

Returns:
    list[Satellite]: One satellite per step record, covariance in Inertial(TEME).

Raises:
    ValueError: when nothing was processed or a predicted covariance is singular.)",
                                              release_gil)
      .method<&UnscentedKalmanFilter::smoothed_residuals>(
          "smoothed_residuals", {},
          R"(Residuals of the held observations against the RTS-smoothed states.

Returns:
    list[ObservationResidual]: One per held observation, aligned with ``smooth``.

Raises:
    ValueError: when smoothing fails, the counts differ, or a residual fails.)",
          release_gil)
      .method<&UnscentedKalmanFilter::with_a_priori_observations>(
          "with_a_priori_observations", {bounded("a_priori_observations", MAX_OBSERVATIONS_PER_CALL)},
          R"(A copy primed with the past observations inside one smoothing lag before the seed.

Observations with seed epoch - lag <= t <= seed epoch are processed oldest first; one that
fails is skipped. This filter is not changed.

Args:
    a_priori_observations (list[Observation]): The recent past arc.

Returns:
    UnscentedKalmanFilter: The primed copy.)",
          release_gil)
      .method<&UnscentedKalmanFilter::set_sigma_parameters>("set_sigma_parameters", {"params"},
                                                            R"(Replace the sigma-point parameters (stored as given).

Args:
    params (SigmaPointParameters): The scaling parameters.)")
      .method<&UnscentedKalmanFilter::sigma_parameters>("get_sigma_parameters", {},
                                                        R"(The sigma-point parameters in effect.

Returns:
    SigmaPointParameters: A copy.)")
      .method<&UnscentedKalmanFilter::inflate_covariance>(
          "inflate_covariance", {"factor"},
          R"(Multiply the current covariance (and the newest step's post-fit one) by a factor.

Nothing happens before the first processed observation.

Args:
    factor (float): The multiplier, finite and positive.

Raises:
    ValueError: when the factor is not finite and positive (the filter is left as it was).)")
      .getter<&UnscentedKalmanFilter::state_at_epoch>(
          "current_estimate",
          "The estimate at the latest observation as a satellite with its covariance in Inertial(TEME).", release_gil)
      .getter<&UnscentedKalmanFilter::covariance>(
          "covariance", "The symmetrised equinoctial covariance of the current estimate.", release_gil)
      .getter<&UnscentedKalmanFilter::core, &KalmanFilterCore::smoothing_lag>(
          "smoothing_lag", "The fixed-lag smoothing window; zero or less turns smoothing off.")
      .setter<&UnscentedKalmanFilter::core, &KalmanFilterCore::set_smoothing_lag>("smoothing_lag")
      .getter<&UnscentedKalmanFilter::core, &KalmanFilterCore::skip_failed_updates>(
          "skip_failed_updates", "Whether a failed update becomes a flagged step instead of an error.")
      .setter<&UnscentedKalmanFilter::core, &KalmanFilterCore::set_skip_failed_updates>("skip_failed_updates")
      .getter<&UnscentedKalmanFilter::core, &KalmanFilterCore::robust_huber_threshold>(
          "robust_huber_threshold", "The Huber threshold on sqrt(NIS), or None.")
      .setter<&UnscentedKalmanFilter::core, &KalmanFilterCore::set_robust_huber_threshold>("robust_huber_threshold")
      .getter<&UnscentedKalmanFilter::core, &KalmanFilterCore::measurement_noise_scale>(
          "measurement_noise_scale", "Multiplier of the measurement sigmas (R by its square).")
      .setter<&UnscentedKalmanFilter::core, &KalmanFilterCore::set_measurement_noise_scale>("measurement_noise_scale");
  // Here F is UnscentedKalmanFilter, so the shared setters act on this filter's core. Changing the
  // gate or the process noise from Python therefore also makes the next current_estimate be worked
  // out afresh.
  return add_core_members(c);
}

#undef NV_PROCESS_OBSERVATION_DOC
