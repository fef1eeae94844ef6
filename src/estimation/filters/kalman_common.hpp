// The state and bookkeeping the equinoctial Kalman filters share: the a-priori satellite, the
// observation queue, process noise, the innovation gate and its escalation, the estimate, the
// step records, three sliding windows (adaptive process noise, gate-rejection evidence,
// consistency) and a per-sensor maneuver monitor; and the conversions between equinoctial and
// Cartesian state vectors, `CartesianState` and `Satellite` that every filter uses.
//
// μ is EGM-96's throughout. Failures are values with the message as display text (ValueError).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "estimation/filters/factorisation.hpp"
#include "estimation/filters/filter_inputs.hpp"
#include "estimation/filters/filter_records.hpp"
#include "estimation/filters/process_noise.hpp"
#include "estimation/observation/measurement_model.hpp"
#include "estimation/observation/observation.hpp"
#include "estimation/observation/observation_residual.hpp"
#include "parallel/cancel.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

template <class T>
using FilterExpected = std::expected<T, Error>;

inline std::unexpected<Error> filter_error(std::string message) {
  return std::unexpected(Error::invalid_argument(std::move(message)));
}

// Refuses an observation whose measured values or observer position are not finite, naming it: a
// NaN angle would otherwise pass an ungated update into the state (or empty a particle cloud).
FilterExpected<void> check_observation_finite(const Observation& observation);
// An observation is one measurement however often it is handed over: counting it again would
// shrink the covariance as if it were new information. Refuses `id` when an observation of
// `processed` carries it, naming it.
FilterExpected<void> check_not_processed(const std::string& id, const std::vector<Observation>& processed);
FilterExpected<void> check_not_processed(const std::string& id, const std::vector<std::string>& processed);

// Score at or above which a sensor's evidence counts as a maneuver.
inline constexpr double MANEUVER_DETECTION_THRESHOLD = 12.0;

struct ConsistencySample {
  double normalized_nis = 0.0;  // NIS / m, NaN when the innovation is empty
  bool accepted = false;
};

// Two-sided CUSUM of standardised innovations per measurement channel of one sensor.
struct SensorManeuverEvidence {
  std::array<double, 8> positive{};
  std::array<double, 8> negative{};
  std::array<std::optional<ModifiedJulianDate>, 8> channel_epochs{};
  double score = 0.0;
  ModifiedJulianDate last_epoch;
};

class ManeuverMonitor {
 public:
  void update(const Observation& observation, const FilterStepResult& step);
  std::optional<double> score(std::string_view sensor_id) const;
  bool detected(std::string_view sensor_id) const;
  void reset() { entries_.clear(); }

 private:
  std::unordered_map<std::string, SensorManeuverEvidence> entries_;
};

// The measurement update both Kalman filters solve once they have predicted the measurement:
// R from the observation's weights (times the noise scale unless the adaptive noise owns the
// scales), the innovation z − ẑ (right ascension centre-wrapped), S = P_zz + R, the gain
// K = P_xz S⁻¹, the normalised innovation squared νᵀ S⁻¹ ν and the gate's verdict on it.
struct InnovationSolve {
  Eigen::VectorXd innovation;
  Eigen::MatrixXd measurement_noise;
  Eigen::MatrixXd innovation_covariance;
  Eigen::MatrixXd gain;
  double nis = 0.0;
  bool accepted = false;
};

struct KalmanFilterCore : SequentialFilterInputs {
  std::optional<double> robust_huber_threshold;
  std::optional<InnovationGateEscalation> innovation_gate_escalation = InnovationGateEscalation{};
  std::deque<double> adaptive_window;
  std::deque<bool> escalation_window;
  std::deque<ConsistencySample> consistency_samples;
  std::vector<FilterStepResult> steps;
  std::optional<FilterState> estimate;
  ManeuverMonitor maneuver_monitor;
  TimeSpan smoothing_lag{};
  double process_noise_scale = 1.0;
  std::uint64_t adaptive_window_length = 20;
  double scale_min = 1.0;
  double scale_max = 1'000'000.0;
  double ewma = 0.1;
  std::uint64_t episode_rung_count = 0;
  std::uint64_t total_rung_count = 0;
  std::uint64_t consistency_window = 100;
  bool estimate_drag = false;
  bool estimate_srp = false;
  bool skip_failed_updates = false;
  bool adaptive_process_noise = false;
  bool bounded_escalation = false;

  // Takes the observations, copies the satellite; fails without a Cartesian state.
  static FilterExpected<KalmanFilterCore> create(std::vector<Observation> observations, const Satellite& a_priori);

  std::size_t state_dimension() const { return 6 + (estimate_drag ? 1 : 0) + (estimate_srp ? 1 : 0); }

  // Steps, estimate, consistency and escalation windows, rung counts and the monitor emptied;
  // the adaptive window, the scales, the observations and the tuning kept.
  void run_reset();
  // The bookkeeping after a filter produced `step` for `observation`, in order: estimate =
  // post-fit state, maneuver monitor, step appended, adaptive feedback (accepted only),
  // consistency window and escalation. Returns the accepted flag.
  bool after_step(const Observation& observation, FilterStepResult step);
  // A run over the held queue from the a-priori: the queue prepared (TEME, sorted by epoch), the
  // run state reset, then `step` (the filter's step for one prepared observation, returning the
  // accepted flag) for each in order; the prepared queue is kept. A run stopped by the caller
  // (Ctrl-C from Python) leaves the core as it found it.
  template <class Step>
  FilterExpected<FilterResult> run(Step&& step);
  // One more observation in any frame: turned to TEME, `step` run on that copy and, when the
  // step succeeds, the copy appended to the queue (a failed step leaves the queue as it was).
  template <class Step>
  FilterExpected<bool> process_appended(const Observation& observation, Step&& step) {
    if (auto finite = check_observation_finite(observation); !finite) return std::unexpected(finite.error());
    if (auto fresh = check_not_processed(observation.id, observations); !fresh) return std::unexpected(fresh.error());
    auto teme = observation.to_teme();
    if (!teme) return std::unexpected(teme.error());
    auto accepted = step(*teme);
    if (accepted) observations.push_back(std::move(*teme));
    return accepted;
  }

  void adapt_process_noise_scale(double normalized_nis);
  void record_step(bool accepted, double normalized_nis);
  void inflate_covariance(double factor);

  // Setters with the clamps and side effects the Python properties document; each counts a
  // revision (see SequentialFilterInputs).
  void set_adaptive_process_noise(bool on);
  void set_innovation_gate_escalation(std::optional<InnovationGateEscalation> escalation);
  // Stored as at least 1.
  void set_consistency_window(std::uint64_t length);
  // The window is stored as at least 1; the clamps and the exponent as given.
  void set_adaptive_process_noise_parameters(std::uint64_t window, double minimum, double maximum, double exponent);
  void set_estimate_drag(bool on);
  void set_estimate_srp(bool on);
  void set_smoothing_lag(TimeSpan lag);
  void set_skip_failed_updates(bool on);
  void set_robust_huber_threshold(std::optional<double> threshold);

  // The epoch of the estimate, nothing before the first step.
  std::optional<ModifiedJulianDate> estimate_epoch() const;
  std::optional<FilterStepResult> last_step() const;
  std::optional<double> maneuver_detection_score(const std::string& sensor_id) const;
  bool maneuver_detected(const std::string& sensor_id) const;
  void reset_maneuver_detector() { maneuver_monitor.reset(); }

  // The update for a predicted measurement `predicted` with covariance `predicted_covariance`
  // (P_zz without R) and cross-covariance `measurement_state_covariance` (P_zx, m x n) against
  // `measured`; nothing when S does not factorise. P_zx is solved against as it is given: its
  // storage order decides the order of the triangular solves, and with it the last bits of K.
  template <class CrossCovariance>
  std::optional<InnovationSolve> solve_innovation(
      const MeasurementVector& measured, const Eigen::VectorXd& predicted, const Eigen::MatrixXd& predicted_covariance,
      const Eigen::MatrixBase<CrossCovariance>& measurement_state_covariance, bool wrap_right_ascension) const {
    std::optional<Eigen::LLT<Eigen::MatrixXd>> factor;
    auto solved = innovation_statistics(measured, predicted, predicted_covariance, wrap_right_ascension, factor);
    if (!solved) return std::nullopt;
    solved->gain = factor->solve(measurement_state_covariance).transpose();
    return solved;
  }
  // Everything of solve_innovation but the gain; `factor` receives the factor of S.
  std::optional<InnovationSolve> innovation_statistics(const MeasurementVector& measured,
                                                       const Eigen::VectorXd& predicted,
                                                       const Eigen::MatrixXd& predicted_covariance,
                                                       bool wrap_right_ascension,
                                                       std::optional<Eigen::LLT<Eigen::MatrixXd>>& factor) const;

  std::vector<std::string> accepted_observation_ids() const;
  std::vector<std::string> rejected_observation_ids() const;
  std::optional<double> recent_rejection_fraction() const;
  std::optional<double> recent_normalized_nis_mean() const;

  // The filter's state at the seed: the a-priori Cartesian state as equinoctial elements (with
  // the estimated coefficients), its covariance (σ 0.5 km, 5e-5 km/s in TEME when it has none)
  // mapped about the nudged reference. `wrap_teme_failure`: the first conversion's failure is
  // reported under the seed-covariance text too (EKF) rather than as it is (UKF).
  FilterExpected<FilterState> seed_state(bool wrap_teme_failure) const;
  // The layout of the state (drag and SRP entries) is fixed when the filter seeds; a flag changed
  // afterwards would leave the estimate and its covariance out of step with the state, so the
  // next step refuses until a solve restarts from the a-priori.
  FilterExpected<void> check_estimate_layout() const;
  // The process-noise dimension message of the prediction, naming the preset to use.
  std::string process_noise_dimension_message(std::string_view preset_hint) const;
};

// ---- observation batches ---------------------------------------------------------------------
// TEME copies sorted stably by epoch (compared as stored); the first conversion failure,
// non-finite observation or id met a second time ends it.
FilterExpected<std::vector<Observation>> prepare_filter_observations(const std::vector<Observation>& observations);
// The queue of a run: prepared as above, and "no observations to process" when it is empty.
FilterExpected<std::vector<Observation>> prepare_filter_run(const std::vector<Observation>& observations);

template <class Step>
FilterExpected<FilterResult> KalmanFilterCore::run(Step&& step) {
  auto prepared = prepare_filter_run(observations);
  if (!prepared) return std::unexpected(prepared.error());
  KalmanFilterCore before = *this;
  run_reset();
  for (const auto& observation : *prepared) {
    // A long batch stops between steps when the caller asks.
    if (parallel::stop_requested()) {
      *this = std::move(before);
      return filter_error("filter run interrupted");
    }
    auto accepted = step(observation);
    if (!accepted) {
      if (parallel::stop_requested()) *this = std::move(before);
      return std::unexpected(accepted.error());
    }
  }
  observations = std::move(*prepared);
  if (!estimate) return filter_error("filter did not produce a final state");
  return FilterResult{steps, *estimate};
}

// Residuals of `observations` against the TEME states of `satellite`; an observation whose state or
// residual cannot be formed is left out.
std::vector<ObservationResidual> residuals_along(Satellite& satellite, const std::vector<Observation>& observations);

// Sets on `satellite` the equinoctial covariance `equinoctial` turned into Inertial(TEME) about
// `reference`.
FilterExpected<void> set_teme_covariance(Satellite& satellite, const Eigen::MatrixXd& equinoctial,
                                         const CartesianState& reference);

// ---- conversions (μ = EGM-96) -----------------------------------------------------------------
FilterExpected<Eigen::VectorXd> cartesian_state_vector(const CartesianState& state, bool estimate_drag,
                                                       bool estimate_srp, double drag_coefficient,
                                                       double srp_coefficient);
CartesianState cartesian_state_from_vector(const Eigen::VectorXd& vector, const ModifiedJulianDate& epoch);
FilterExpected<Eigen::VectorXd> cartesian_vector_to_equinoctial(const Eigen::VectorXd& vector,
                                                                const ModifiedJulianDate& epoch);
FilterExpected<Eigen::VectorXd> equinoctial_vector_to_cartesian(const Eigen::VectorXd& vector,
                                                                const ModifiedJulianDate& epoch);
// a ≥ 1 (NaN → 1), |(af, ag)| ≤ 0.999999 keeping the direction, L wrapped into [0, 2π).
void normalize_equinoctial_state(Eigen::VectorXd& vector);
// The a-priori moved to the Cartesian vector at `epoch`, the estimated coefficients substituted.
FilterExpected<Satellite> satellite_from_state_vector(const Eigen::VectorXd& vector, const ModifiedJulianDate& epoch,
                                                      const Satellite& a_priori, bool estimate_drag, bool estimate_srp);
FilterExpected<Eigen::VectorXd> state_vector_at_epoch(Satellite& satellite, const ModifiedJulianDate& epoch,
                                                      bool estimate_drag, bool estimate_srp);
// A filter state vector (elements, then the estimated coefficients) flown from `from` to `to` with
// the a-priori's force model and integrator, back in elements at `to`.
FilterExpected<Eigen::VectorXd> propagate_filter_state(const Eigen::VectorXd& state, const ModifiedJulianDate& from,
                                                       const ModifiedJulianDate& to, const Satellite& a_priori,
                                                       bool estimate_drag, bool estimate_srp);
Eigen::MatrixXd resize_square_matrix(const Eigen::MatrixXd& matrix, Eigen::Index n);
void seed_parameter_variances(Eigen::MatrixXd& covariance, const Eigen::VectorXd& state, bool estimate_drag,
                              bool estimate_srp);
FilterExpected<void> check_vector_finite(std::string_view label, const Eigen::VectorXd& vector,
                                         const ModifiedJulianDate& epoch);
FilterExpected<void> check_matrix_finite(std::string_view label, const Eigen::MatrixXd& matrix,
                                         const ModifiedJulianDate& epoch);
Eigen::VectorXd finite_difference_steps(bool estimate_drag, bool estimate_srp, std::optional<double> drag,
                                        std::optional<double> srp);
// e raised to 1e-4 and i to 2·atan(1e-4) when below, so every equinoctial mapping stays regular.
FilterExpected<CartesianState> nudged_reference_state(const CartesianState& state);
// J1 · Φ_eq · J0inv with the two-body mean-longitude drift; nothing when J1 fails or an entry is
// not finite.
std::optional<Eigen::Matrix<double, 6, 6>> two_body_stm_equinoctial(const Eigen::Matrix<double, 6, 6>& j0_inverse,
                                                                    const CartesianState& state1, double a, double dt,
                                                                    double mu);
struct OrbitElementBounds {
  double a_min, a_max, e_min, e_max, i_min, i_max;
};
std::optional<OrbitElementBounds> orbit_element_bounds_of_states(const std::vector<CartesianState>& states);
FilterStepResult skipped_filter_step(std::string observation_id, const FilterState& prior, std::string reason);

// ---- small helpers shared by the filters -----------------------------------------------------
// The measurement channels of the observation begin with right ascension.
bool carries_right_ascension(const Observation& observation);
// ((x + π) mod 2π, plus 2π when negative) − π.
double centre_wrap(double angle);
// Days + nanoseconds / 86 400e9, as the messages print epochs.
double fractional_mjd(const ModifiedJulianDate& epoch);
// to − from in seconds, `from` converted to the system of `to`.
FilterExpected<double> filter_seconds_between(const ModifiedJulianDate& from, const ModifiedJulianDate& to);
// x⁻ with entry 5 of (a − b) centre-wrapped.
Eigen::VectorXd element_difference(const Eigen::VectorXd& a, const Eigen::VectorXd& b);
// normalize(base + delta).
Eigen::VectorXd sanitised_sum(const Eigen::VectorXd& base, const Eigen::VectorXd& delta);

}  // namespace nv
