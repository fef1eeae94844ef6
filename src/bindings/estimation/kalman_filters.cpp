// `ExtendedKalmanFilter` and `UnscentedKalmanFilter`. The members both share (gate, escalation,
// adaptive noise, statistics, maneuver monitor) are added by one template; on the unscented
// filter every change first drops the cached fixed-lag estimate.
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
#include "bindings/time/classes.hpp"
#include "estimation/filters/factorisation.hpp"

namespace nv::py {
namespace {

void touch(ExtendedKalmanFilter&) {}
void touch(UnscentedKalmanFilter& f) { f.invalidate_results(); }

template <class F>
Class<F>& add_core_members(Class<F>& c) {
  return c
      .method(
          "set_process_noise", {"process_noise"},
          [](F& f, const ProcessNoise& noise) {
            touch(f);
            f.core.process_noise = noise;
          },
          R"(Replace the process-noise model (copied; checked at the next prediction).

Args:
    process_noise (ProcessNoise): The model; its dimension must match the state.)")
      .method(
          "set_adaptive_process_noise_parameters", {"window", "scale_min", "scale_max", "ewma"},
          [](F& f, std::uint64_t window, double scale_min, double scale_max, double ewma) {
            touch(f);
            f.core.adaptive_window_length = std::max<std::uint64_t>(window, 1);
            f.core.scale_min = scale_min;
            f.core.scale_max = scale_max;
            f.core.ewma = ewma;
          },
          R"(Tune the adaptive process-noise feedback.

Once ``window`` accepted updates have been seen, every further one multiplies the process-noise
scale by mean(NIS/m)**ewma over the trailing window, clamped to [scale_min, scale_max].

Args:
    window (int): Trailing accepted updates averaged (stored as at least 1).
    scale_min (float): Lower clamp of the scale.
    scale_max (float): Upper clamp of the scale.
    ewma (float): Exponent of the multiplicative nudge.)")
      .method(
          "get_maneuver_detection_score", {"sensor_id"},
          [](const F& f, const std::string& id) { return f.core.maneuver_monitor.score(id); },
          R"(The maneuver monitor's score for a sensor.

Args:
    sensor_id (str): The sensor's id.

Returns:
    float | None: The CUSUM score, or None when the sensor has contributed no sample.)")
      .method(
          "get_maneuver_detected", {"sensor_id"},
          [](const F& f, const std::string& id) { return f.core.maneuver_monitor.detected(id); },
          R"(Whether the maneuver monitor flags a sensor (score of at least 12).

Args:
    sensor_id (str): The sensor's id.

Returns:
    bool: True when the sensor's score is at least 12.)")
      .method(
          "reset_maneuver_detector", {}, [](F& f) { f.core.maneuver_monitor.reset(); },
          "Empty the maneuver monitor; the estimate and tuning are untouched.")
      .getter(
          "epoch", [](const F& f) { return f.core.estimate ? std::optional(f.core.estimate->epoch) : std::nullopt; },
          "The epoch of the current estimate, or None before the first processed observation.")
      .getter(
          "last_step",
          [](const F& f) -> std::optional<StampedFilterStepResult> {
            if (f.core.steps.empty()) return std::nullopt;
            return StampedFilterStepResult{f.core.steps.back(), CovarianceType::equinoctial()};
          },
          "The newest step record, or None.")
      .getter(
          "residuals", [](const F& f) { return f.residuals(); },
          "Residuals of the held observations against the forward-filtered estimate.")
      .getter(
          "accepted_observation_ids", [](const F& f) { return f.core.accepted_observation_ids(); },
          "Ids of the accepted observations, in processing order.")
      .getter(
          "rejected_observation_ids", [](const F& f) { return f.core.rejected_observation_ids(); },
          "Ids of the observations not accepted, in processing order.")
      .getter(
          "estimate_drag", [](const F& f) { return f.core.estimate_drag; },
          "Whether the drag coefficient is appended to the state.")
      .setter("estimate_drag",
              [](F& f, bool v) {
                touch(f);
                f.core.estimate_drag = v;
              })
      .getter(
          "estimate_srp", [](const F& f) { return f.core.estimate_srp; },
          "Whether the SRP coefficient is appended to the state.")
      .setter("estimate_srp",
              [](F& f, bool v) {
                touch(f);
                f.core.estimate_srp = v;
              })
      .getter(
          "adaptive_process_noise", [](const F& f) { return f.core.adaptive_process_noise; },
          "Whether the process-noise scale adapts to the normalised innovations.")
      .setter("adaptive_process_noise",
              [](F& f, bool v) {
                touch(f);
                f.core.set_adaptive_process_noise(v);
              })
      .getter(
          "process_noise_scale", [](const F& f) { return f.core.process_noise_scale; },
          "The adaptive multiplier on the discrete process noise.")
      .getter(
          "innovation_gate_chi_squared", [](const F& f) { return f.core.innovation_gate_chi_squared; },
          "The NIS threshold of the innovation gate, or None when gating is off.")
      .setter("innovation_gate_chi_squared",
              [](F& f, std::optional<double> v) {
                touch(f);
                f.core.innovation_gate_chi_squared = v;
              })
      .getter(
          "innovation_gate_escalation", [](const F& f) { return f.core.innovation_gate_escalation; },
          "The bounded covariance escalation after sustained rejection, or None.")
      .setter("innovation_gate_escalation",
              [](F& f, std::optional<InnovationGateEscalation> v) {
                touch(f);
                f.core.set_innovation_gate_escalation(v);
              })
      .getter(
          "escalation_rung_count", [](const F& f) { return f.core.total_rung_count; },
          "Escalation rungs fired since construction or the last solve.")
      .getter(
          "consistency_window", [](const F& f) { return f.core.consistency_window; },
          "Length of the consistency window [observations].")
      .setter("consistency_window",
              [](F& f, std::uint64_t v) {
                touch(f);
                f.core.set_consistency_window(v);
              })
      .getter(
          "recent_normalized_nis_mean", [](const F& f) { return f.core.recent_normalized_nis_mean(); },
          "Mean of the finite normalised NIS values in the consistency window, or None.")
      .getter(
          "recent_rejection_fraction", [](const F& f) { return f.core.recent_rejection_fraction(); },
          "Fraction of the consistency window not accepted, or None when it is empty.");
}

FilterExpected<bool> process_one(ExtendedKalmanFilter& f, const Observation& observation) {
  auto teme = observation.to_teme();
  if (!teme) return std::unexpected(teme.error());
  auto accepted = f.process_observation(*teme);
  if (accepted) f.core.observations.push_back(std::move(*teme));
  return accepted;
}

CovarianceMatrix equinoctial_covariance(const Eigen::MatrixXd& p) {
  return *CovarianceMatrix::try_new(symmetrize_matrix(p), CovarianceType::equinoctial());
}

}  // namespace
}  // namespace nv::py

NV_PY_CLASS(nv::ExtendedKalmanFilter, "ExtendedKalmanFilter", "estimation") {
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
  c.init({"observations", "a_priori"},
         [](std::vector<Observation> observations, const Satellite& a_priori) {
           return ExtendedKalmanFilter::create(std::move(observations), a_priori);
         })
      .method(
          "solve", {},
          [](ExtendedKalmanFilter& f) -> FilterExpected<StampedFilterResult> {
            auto r = f.solve();
            if (!r) return std::unexpected(r.error());
            return StampedFilterResult{std::move(*r), CovarianceType::equinoctial()};
          },
          R"(Process every held observation in epoch order from the a-priori.

Returns:
    FilterResult: Every step and the final state.

Raises:
    ValueError: when there is no observation or a step fails.)",
          interruptible_call)
      .method<&process_one>("process_observation", {"observation"},
                            R"(Process one more observation from the current estimate.

Args:
    observation (Observation): The observation (copied).

Returns:
    bool: True when accepted, False when the gate rejected it.

Raises:
    ValueError: when the step fails; the filter is then unchanged.
    KeyboardInterrupt: on Ctrl-C; the filter is then unchanged.)",
                            interruptible_call)
      .method(
          "set_observations", {"observations"},
          [](ExtendedKalmanFilter& f, std::vector<Observation> observations) {
            f.core.observations = std::move(observations);
          },
          R"(Replace the observation queue (copies; solve sorts them).

Args:
    observations (list[Observation]): The new queue.)")
      .method(
          "set_a_priori", {"a_priori"},
          [](ExtendedKalmanFilter& f, const Satellite& a_priori) { f.core.a_priori = a_priori.clone(); },
          R"(Replace the a-priori satellite (copied; checked at the next seed).

Args:
    a_priori (Satellite): The seed of the next run.)")
      .getter(
          "covariance",
          [](const ExtendedKalmanFilter& f) -> FilterExpected<CovarianceMatrix> {
            if (!f.core.estimate) return filter_error("filter has not been run");
            return equinoctial_covariance(f.core.estimate->covariance);
          },
          "The symmetrised equinoctial covariance of the estimate.")
      .getter(
          "current_estimate",
          [](const ExtendedKalmanFilter& f) -> FilterExpected<Satellite> {
            if (!f.core.estimate) return filter_error("filter has not been run");
            return f.current_estimate(*f.core.estimate);
          },
          "The estimate as a satellite with its covariance in Inertial(TEME).")
      .getter(
          "analytic_jacobian", [](const ExtendedKalmanFilter& f) { return f.analytic_jacobian; },
          "Analytic (True) or finite-difference (False) measurement partials.")
      .setter("analytic_jacobian", [](ExtendedKalmanFilter& f, bool v) { f.analytic_jacobian = v; });
  return add_core_members(c);
}

NV_PY_CLASS(nv::UnscentedKalmanFilter, "UnscentedKalmanFilter", "estimation") {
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
  c.init({"observations", "a_priori"},
         [](std::vector<Observation> observations, const Satellite& a_priori) {
           return UnscentedKalmanFilter::create(std::move(observations), a_priori);
         })
      .method(
          "solve", {},
          [](UnscentedKalmanFilter& f) -> FilterExpected<StampedFilterResult> {
            auto r = f.solve();
            if (!r) return std::unexpected(r.error());
            return StampedFilterResult{std::move(*r), CovarianceType::equinoctial()};
          },
          R"(Process every held observation in epoch order from the a-priori.

Returns:
    FilterResult: Every step and the final state.

Raises:
    ValueError: when there is no observation or a step fails.)",
          interruptible_call)
      .method(
          "process_observation", {"observation"},
          [](UnscentedKalmanFilter& f, const Observation& observation) { return f.process_observation(observation); },
          R"(Process one more observation from the current estimate.

Args:
    observation (Observation): The observation (copied).

Returns:
    bool: True when accepted, False when rejected or skipped and flagged.

Raises:
    ValueError: when the step fails; the filter is then unchanged.
    KeyboardInterrupt: on Ctrl-C; the filter is then unchanged.)",
          interruptible_call)
      .method(
          "smooth", {}, [](const UnscentedKalmanFilter& f) { return f.smooth(); },
          R"(RTS-smoothed estimates of every step.

Returns:
    list[Satellite]: One satellite per step record, covariance in Inertial(TEME).

Raises:
    ValueError: when nothing was processed or a predicted covariance is singular.)",
          release_gil)
      .method(
          "smoothed_residuals", {}, [](const UnscentedKalmanFilter& f) { return f.smoothed_residuals(); },
          R"(Residuals of the held observations against the RTS-smoothed states.

Returns:
    list[ObservationResidual]: One per held observation, aligned with ``smooth``.

Raises:
    ValueError: when smoothing fails, the counts differ, or a residual fails.)",
          release_gil)
      .method(
          "with_a_priori_observations", {"a_priori_observations"},
          [](const UnscentedKalmanFilter& f, std::vector<Observation> observations) {
            return f.with_a_priori_observations(std::move(observations));
          },
          R"(A copy primed with the past observations inside one smoothing lag before the seed.

Observations with seed epoch - lag <= t <= seed epoch are processed oldest first; one that
fails is skipped. This filter is not changed.

Args:
    a_priori_observations (list[Observation]): The recent past arc.

Returns:
    UnscentedKalmanFilter: The primed copy.)",
          release_gil)
      .method(
          "set_sigma_parameters", {"params"},
          [](UnscentedKalmanFilter& f, const SigmaPointParameters& p) {
            f.invalidate_results();
            f.sigma_parameters = p;
          },
          R"(Replace the sigma-point parameters (stored as given).

Args:
    params (SigmaPointParameters): The scaling parameters.)")
      .method(
          "get_sigma_parameters", {}, [](const UnscentedKalmanFilter& f) { return f.sigma_parameters; },
          R"(The sigma-point parameters in effect.

Returns:
    SigmaPointParameters: A copy.)")
      .method(
          "inflate_covariance", {"factor"},
          [](UnscentedKalmanFilter& f, double factor) {
            f.invalidate_results();
            f.core.inflate_covariance(factor);
          },
          R"(Multiply the current covariance (and the newest step's post-fit one) by a factor.

Nothing happens before the first processed observation.

Args:
    factor (float): The multiplier (not range-tested).)")
      .getter(
          "current_estimate",
          [](const UnscentedKalmanFilter& f) { return without_gil([&] { return f.state_at_epoch(); }); },
          "The estimate at the latest observation as a satellite with its covariance in Inertial(TEME).")
      .getter(
          "covariance",
          [](const UnscentedKalmanFilter& f) -> FilterExpected<CovarianceMatrix> {
            auto p = without_gil([&] { return f.estimate_covariance(); });
            if (!p) return std::unexpected(p.error());
            return *CovarianceMatrix::try_new(std::move(*p), CovarianceType::equinoctial());
          },
          "The symmetrised equinoctial covariance of the current estimate.")
      .getter(
          "smoothing_lag", [](const UnscentedKalmanFilter& f) { return f.core.smoothing_lag; },
          "The fixed-lag smoothing window; zero or less turns smoothing off.")
      .setter("smoothing_lag",
              [](UnscentedKalmanFilter& f, TimeSpan lag) {
                f.invalidate_results();
                f.core.smoothing_lag = lag;
              })
      .getter(
          "skip_failed_updates", [](const UnscentedKalmanFilter& f) { return f.core.skip_failed_updates; },
          "Whether a failed update becomes a flagged step instead of an error.")
      .setter("skip_failed_updates",
              [](UnscentedKalmanFilter& f, bool v) {
                f.invalidate_results();
                f.core.skip_failed_updates = v;
              })
      .getter(
          "robust_huber_threshold", [](const UnscentedKalmanFilter& f) { return f.core.robust_huber_threshold; },
          "The Huber threshold on sqrt(NIS), or None.")
      .setter("robust_huber_threshold",
              [](UnscentedKalmanFilter& f, std::optional<double> v) {
                f.invalidate_results();
                f.core.robust_huber_threshold = v;
              })
      .getter(
          "measurement_noise_scale", [](const UnscentedKalmanFilter& f) { return f.core.measurement_noise_scale; },
          "Multiplier of the measurement sigmas (R by its square).")
      .setter("measurement_noise_scale", [](UnscentedKalmanFilter& f, double v) {
        f.invalidate_results();
        f.core.measurement_noise_scale = v;
      });
  return add_core_members(c);
}
