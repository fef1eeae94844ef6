// Kalman filter core: bookkeeping after each step and the conversions the filters share.
//
// The maneuver monitor is a two-sided CUSUM per sensor and channel on the standardised
// innovation z = ν/√S: the positive side grows by z − 1, the negative by −1 − z, both floored at
// 0 and decayed by exp(−dt/1 h) between samples of a sensor; samples closer than 6 s on a
// channel count in proportion, so a burst of one pass cannot outvote a track.
#include "estimation/filters/kalman_common.hpp"
#include "core/constants.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/format.hpp"
#include "covariance/covariance_matrix.hpp"
#include "covariance/equinoctial_jacobian.hpp"
#include "estimation/filters/factorisation.hpp"
#include "estimation/observation/measurement_model.hpp"

namespace nv {
namespace {

using constants::PI;
// An eccentricity of 1 is no longer an ellipse, so normalize_equinoctial_state scales the vector
// (af, ag) back to just below it.
constexpr double MAX_ECCENTRICITY_NORM = 0.999999;
constexpr double MIN_REFERENCE_ECCENTRICITY = 1e-4;
constexpr double MIN_REFERENCE_TAN_HALF_INCLINATION = 1e-4;
constexpr double NUDGED_INCLINATION = 0.00019999999933333334;  // 2·atan(1e-4)
// Serves both as the time constant of the decay and as the gap from which the old evidence is
// dropped entirely.
constexpr double MANEUVER_DECAY_SECONDS = 3600.0;
constexpr double MANEUVER_FULL_WEIGHT_SECONDS = 6.0;

// The escalation may not inflate past σ_a 10 000 km, 0.5 on the eccentricity and node
// components and π on L: beyond those the covariance describes no orbit at all.
bool escalation_bounds_hold(const Eigen::MatrixXd& p, double factor) {
  // The diagonal reads below need six rows and columns, and a factor below 1 would shrink the
  // covariance instead of inflating it.
  if (p.rows() < 6 || p.cols() < 6 || !std::isfinite(factor) || factor < 1.0) return false;
  // Tests the variance as it would be after inflation, so the bounds are squares of the sigma
  // limits. A NaN or negative variance fails too.
  const auto within = [&](Eigen::Index i, double bound) {
    const double v = factor * p(i, i);
    return std::isfinite(v) && v >= 0.0 && v <= bound;
  };
  // With a factor of 16, a semi-major-axis sigma of 2000 km gives 4e6 · 16 = 6.4e7 and passes;
  // 3000 km gives 1.44e8 and is refused.
  if (!within(0, 1e8)) return false;
  for (Eigen::Index i = 1; i <= 4; ++i) {
    if (!within(i, 0.25)) return false;
  }
  return within(5, PI * PI);
}

// A difference that cannot be formed counts as an endless gap: in the monitor the old evidence
// then decays to zero and the new sample gets full weight.
double seconds_or_infinity(const ModifiedJulianDate& from, const ModifiedJulianDate& to) {
  auto seconds = filter_seconds_between(from, to);
  return seconds ? *seconds : std::numeric_limits<double>::infinity();
}

}  // namespace

// ---- maneuver monitor ------------------------------------------------------------------------

void ManeuverMonitor::update(const Observation& observation, const FilterStepResult& step) {
  // A skipped step has an empty innovation and returns here, so it neither adds evidence nor moves
  // the sensor's last epoch.
  const auto m = static_cast<std::size_t>(step.innovation.size());
  if (m == 0) return;
  std::array<MeasurementChannel, MAX_MEASUREMENT_CHANNELS> channels{};
  const std::size_t count = observation_channels(observation, channels);
  // The smallest of the four sizes bounds the loop, so a step whose innovation, covariance and
  // channel list disagree in length is never read out of range.
  const std::size_t k = std::min({m, count, static_cast<std::size_t>(step.innovation_covariance.rows()),
                                  static_cast<std::size_t>(step.innovation_covariance.cols())});
  if (k == 0) return;
  // Slots are indexed by the channel's enumerator value, not by its position in the measurement,
  // so evidence for a channel builds up across observations that carry different sets of channels.
  std::array<std::optional<double>, 8> samples{};
  bool any = false;
  for (std::size_t i = 0; i < k; ++i) {
    const double s = step.innovation_covariance(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i));
    // Written as a negation so that a NaN variance is skipped as well as a zero or negative one;
    // an infinite one fails the second test.
    if (!(s > 0.0) || !std::isfinite(std::sqrt(s))) continue;
    const double z = step.innovation(static_cast<Eigen::Index>(i)) / std::sqrt(s);
    if (!std::isfinite(z)) continue;
    samples[static_cast<std::size_t>(channels[i])] = z;
    any = true;
  }
  const ModifiedJulianDate& epoch = observation.epoch();
  auto found = entries_.find(observation.sensor.id);
  // A sensor gets an entry with its first usable sample, which is why score can tell an unknown
  // sensor from one whose evidence is zero.
  if (found == entries_.end()) {
    if (!any) return;
    SensorManeuverEvidence fresh;
    fresh.last_epoch = epoch;
    found = entries_.emplace(observation.sensor.id, fresh).first;
  }
  SensorManeuverEvidence& e = found->second;
  // An epoch earlier than the last one gives a negative gap, which is raised to 0 so that the
  // exponential can never amplify the evidence.
  const double dt = std::max(seconds_or_infinity(e.last_epoch, epoch), 0.0);
  // A gap of 1800 s keeps exp(−0.5), about 61 % of the sums; from 3600 s on nothing is kept.
  const double decay = dt < MANEUVER_DECAY_SECONDS ? std::exp(-dt / MANEUVER_DECAY_SECONDS) : 0.0;
  // The decay covers all channels of the sensor, including those without a sample in this
  // observation, and must come before the new samples are added so that these enter undecayed.
  for (std::size_t c = 0; c < 8; ++c) {
    e.positive[c] *= decay;
    e.negative[c] *= decay;
  }
  e.last_epoch = epoch;
  for (std::size_t c = 0; c < 8; ++c) {
    if (!samples[c]) continue;
    double weight = 1.0;
    // The spacing is measured per channel, not per sensor, and the first sample on a channel has
    // nothing to be close to, so it keeps full weight.
    if (e.channel_epochs[c]) {
      const double dt_c = seconds_or_infinity(*e.channel_epochs[c], epoch);
      weight = std::min(std::max(dt_c, 0.0) / MANEUVER_FULL_WEIGHT_SECONDS, 1.0);
    }
    e.channel_epochs[c] = epoch;
    const double z = *samples[c];
    // For z = 4 taken 3 s after the previous sample the weight is 0.5 and the positive side grows
    // by (4 − 1) · 0.5 = 1.5, while the negative side falls by 2.5 and stops at 0. A value of z
    // between −1 and 1 lowers both sides.
    e.positive[c] = std::max(e.positive[c] + (z - 1.0) * weight, 0.0);
    e.negative[c] = std::max(e.negative[c] + (-1.0 - z) * weight, 0.0);
  }
  // The strongest single side of a single channel decides; evidence is not summed over channels,
  // so several mildly biased channels do not add up to a detection.
  double score = 0.0;
  for (std::size_t c = 0; c < 8; ++c) score = std::max({score, e.positive[c], e.negative[c]});
  e.score = score;
}

std::optional<double> ManeuverMonitor::score(std::string_view sensor_id) const {
  auto found = entries_.find(std::string(sensor_id));
  if (found == entries_.end()) return std::nullopt;
  return found->second.score;
}

// A sensor without an entry has no score and counts as not detected.
bool ManeuverMonitor::detected(std::string_view sensor_id) const {
  auto s = score(sensor_id);
  return s && *s >= MANEUVER_DETECTION_THRESHOLD;
}

// ---- core --------------------------------------------------------------------------------------

FilterExpected<KalmanFilterCore> KalmanFilterCore::create(std::vector<Observation> observations,
                                                          const Satellite& a_priori) {
  // Refused at creation so that a missing state shows before a run starts; seed_state tests it
  // again because the a-priori may have been replaced through its setter since.
  if (!a_priori.cartesian_state)
    return filter_error("a_priori must have a cartesian_state to initialize the Kalman filter");
  KalmanFilterCore core;
  core.a_priori = a_priori.clone();
  core.observations = std::move(observations);
  return core;
}

// Clears what a run produced, so that the next one seeds from the a-priori again; the satellite,
// the queue and the tuning stay.
void KalmanFilterCore::run_reset() {
  steps.clear();
  estimate.reset();
  consistency_samples.clear();
  escalation_window.clear();
  episode_rung_count = 0;
  total_rung_count = 0;
  maneuver_monitor.reset();
}

// Takes the finished step by value and brings the estimate, the monitor, the history, the noise
// scale and the escalation up to date, in that order. The return value is the step's own accepted
// flag.
bool KalmanFilterCore::after_step(const Observation& observation, FilterStepResult step) {
  const bool accepted = step.accepted;
  // NIS per measurement component, so steps with different numbers of channels can be averaged
  // together: a NIS of 6 over 3 channels counts as 2. It has to be worked out before the step is
  // moved away below. A skipped step gives NaN.
  const double normalized = step.innovation.size() == 0
                                ? std::numeric_limits<double>::quiet_NaN()
                                : step.innovation_chi_squared / static_cast<double>(step.innovation.size());
  // The estimate and the stored step must both be in place before record_step runs, because an
  // escalation fired there inflates the estimate and rewrites the covariance of the last stored
  // step.
  estimate = step.post_fit_state;
  maneuver_monitor.update(observation, step);
  steps.push_back(std::move(step));
  // Rejected steps do not feed the adaptation, so an outlier that the gate has stopped cannot
  // raise the process noise.
  if (accepted) adapt_process_noise_scale(normalized);
  record_step(accepted, normalized);
  return accepted;
}

void KalmanFilterCore::adapt_process_noise_scale(double x) {
  if (!adaptive_process_noise || !std::isfinite(x) || x < 0.0) return;
  adaptive_window.push_back(x);
  while (adaptive_window.size() > adaptive_window_length) adaptive_window.pop_front();
  // No feedback until the window is full; after that every further usable sample moves the scale
  // once, since the window slides instead of being emptied.
  if (adaptive_window.size() < adaptive_window_length) return;
  double sum = 0.0;
  for (double v : adaptive_window) sum += v;
  const double mean = sum / static_cast<double>(adaptive_window_length);
  if (!std::isfinite(mean) || !(mean > 0.0)) return;
  // The setter refuses nothing, so an inverted or NaN pair of bounds is ordered here instead of
  // reaching std::clamp, which requires lo ≤ hi.
  double lo = scale_min, hi = scale_max;
  // A NaN minimum with a maximum of 0.5 becomes the pair 1 and 0.5, which the swap below turns
  // into the range 0.5 to 1.
  if (std::isnan(lo)) lo = 1.0;
  if (std::isnan(hi)) hi = lo;
  if (hi < lo) std::swap(lo, hi);
  // A mean of 1 is the consistent case and leaves the scale where it is inside its bounds. With an
  // exponent of 0.5, a mean of 4 doubles it and a mean of 0.25 halves it before the clamp.
  process_noise_scale = std::clamp(process_noise_scale * std::pow(mean, ewma), lo, hi);
}

void KalmanFilterCore::record_step(bool accepted, double x) {
  // The consistency samples are kept whether or not escalation is on; they feed
  // recent_rejection_fraction and recent_normalized_nis_mean.
  consistency_samples.push_back({x, accepted});
  while (consistency_samples.size() > std::max<std::uint64_t>(consistency_window, 1)) consistency_samples.pop_front();
  // Escalation answers rejections by the gate, so with no gate set there is nothing to count.
  if (!innovation_gate_escalation || !innovation_gate_chi_squared) return;
  const InnovationGateEscalation e = innovation_gate_escalation->clamped();
  // Steps skipped after a failure are not accepted either, so they count towards the trigger just
  // as gate rejections do.
  escalation_window.push_back(!accepted);
  while (escalation_window.size() > e.window) escalation_window.pop_front();
  // A partly filled window is not judged; otherwise a single rejection at the start of a run would
  // already be a fraction of 1.
  if (escalation_window.size() < e.window) return;
  const auto rejected = static_cast<double>(std::count(escalation_window.begin(), escalation_window.end(), true));
  const double fraction = rejected / static_cast<double>(e.window);
  // The comparison is strict: with a window of 40 and a trigger of 0.8, 33 rejections fire and 32
  // do not.
  if (fraction > e.trigger_fraction) {
    // Emptied before the limits are tested, so a whole new window must fill before the next
    // attempt, whether this one inflates the covariance or is refused.
    escalation_window.clear();
    if (episode_rung_count >= e.maximum_rungs || !estimate) return;
    // An inflation that would leave the bounds is dropped whole, not reduced to fit, and uses up
    // no rung.
    if (bounded_escalation && !escalation_bounds_hold(estimate->covariance, e.inflation_factor)) return;
    inflate_covariance(e.inflation_factor);
    ++episode_rung_count;
    ++total_rung_count;
  } else if (fraction < 0.5) {
    // The episode ends when fewer than half of a full window are rejected. Between one half and
    // the trigger the count is held, so a slow recovery does not hand back the rungs already
    // spent.
    episode_rung_count = 0;
  }
}

void KalmanFilterCore::inflate_covariance(double factor) {
  if (!estimate) return;
  estimate->covariance *= factor;
  // The last stored step has to carry the same covariance as the estimate, or a reader of the
  // history would see a posterior that the filter no longer continues from.
  if (!steps.empty()) steps.back().post_fit_state.covariance = estimate->covariance;
}

// Turning the adaptation on or off restarts it from a scale of 1 with an empty window, so no
// feedback survives from an earlier setting.
void KalmanFilterCore::set_adaptive_process_noise(bool on) {
  ++revision;
  adaptive_process_noise = on;
  process_noise_scale = 1.0;
  adaptive_window.clear();
  // R must stay fixed while Q adapts, otherwise two scales would answer to the same innovations.
  // innovation_statistics also ignores the measurement scale while the adaptation is on.
  if (on) measurement_noise_scale = 1.0;
}

// Stores the settings already clamped and starts a fresh episode, since a window collected under
// other settings says nothing about the new ones; total_rung_count runs on. Passing none turns the
// escalation off.
void KalmanFilterCore::set_innovation_gate_escalation(std::optional<InnovationGateEscalation> escalation) {
  ++revision;
  innovation_gate_escalation = escalation ? std::optional(escalation->clamped()) : std::nullopt;
  escalation_window.clear();
  episode_rung_count = 0;
}

// A shorter window takes effect at once by dropping the oldest samples; a longer one fills up as
// further steps arrive.
void KalmanFilterCore::set_consistency_window(std::uint64_t length) {
  ++revision;
  consistency_window = std::max<std::uint64_t>(length, 1);
  while (consistency_samples.size() > consistency_window) consistency_samples.pop_front();
}

void KalmanFilterCore::set_adaptive_process_noise_parameters(std::uint64_t window, double minimum, double maximum,
                                                             double exponent) {
  ++revision;
  // A window of none would average nothing and never let the feedback start.
  adaptive_window_length = std::max<std::uint64_t>(window, 1);
  scale_min = minimum;
  scale_max = maximum;
  ewma = exponent;
}

// Changes the state dimension but not an estimate that already exists, which keeps the layout it
// was seeded with; check_estimate_layout reports the mismatch.
void KalmanFilterCore::set_estimate_drag(bool on) {
  ++revision;
  estimate_drag = on;
}

void KalmanFilterCore::set_estimate_srp(bool on) {
  ++revision;
  estimate_srp = on;
}

void KalmanFilterCore::set_smoothing_lag(TimeSpan lag) {
  ++revision;
  smoothing_lag = lag;
}

void KalmanFilterCore::set_skip_failed_updates(bool on) {
  ++revision;
  skip_failed_updates = on;
}

void KalmanFilterCore::set_robust_huber_threshold(std::optional<double> threshold) {
  ++revision;
  robust_huber_threshold = threshold;
}

std::optional<ModifiedJulianDate> KalmanFilterCore::estimate_epoch() const {
  if (!estimate) return std::nullopt;
  return estimate->epoch;
}

std::optional<FilterStepResult> KalmanFilterCore::last_step() const {
  if (steps.empty()) return std::nullopt;
  return steps.back();
}

std::optional<double> KalmanFilterCore::maneuver_detection_score(const std::string& sensor_id) const {
  return maneuver_monitor.score(sensor_id);
}

bool KalmanFilterCore::maneuver_detected(const std::string& sensor_id) const {
  return maneuver_monitor.detected(sensor_id);
}

// Forms the innovation, its covariance and the gate decision for one measurement. The factor goes
// back through the reference argument so that the caller can solve with S again without
// factorising it twice. Returns nothing when S cannot be factorised even after the repair.
std::optional<InnovationSolve> KalmanFilterCore::innovation_statistics(
    const MeasurementVector& measured, const Eigen::VectorXd& predicted, const Eigen::MatrixXd& predicted_covariance,
    bool wrap_right_ascension, std::optional<Eigen::LLT<Eigen::MatrixXd>>& factor) const {
  const Eigen::Index m = predicted.size();
  // While the process noise adapts, R stays at the observation's own sigmas.
  const double noise_scale = adaptive_process_noise ? 1.0 : measurement_noise_scale;
  Eigen::VectorXd z(m);
  Eigen::MatrixXd r = Eigen::MatrixXd::Zero(m, m);
  for (Eigen::Index k = 0; k < m; ++k) {
    const auto ks = static_cast<std::size_t>(k);
    z(k) = measured.values[ks];
    const double w = measured.weights[ks];
    // A weight is an inverse variance, and one that is zero, negative or NaN falls back to unit
    // variance. A weight of 4 with a noise scale of 2 gives 0.25 · 4 = 1.
    r(k, k) = (w > 0.0 ? 1.0 / w : 1.0) * (noise_scale * noise_scale);
  }
  Eigen::VectorXd nu = z - predicted;
  // Right ascension sits in slot 0 when it is present. Measured 0.01 against predicted 6.27
  // differs by −6.26, which wraps to about +0.023; unwrapped, a good observation near the 0/2π
  // seam would be gated out.
  if (wrap_right_ascension && m > 0) nu(0) = centre_wrap(nu(0));
  Eigen::MatrixXd s = predicted_covariance + r;
  factor = cholesky_with_eigen_floor(s);
  if (!factor) return std::nullopt;
  InnovationSolve out;
  // Solved with the factor, which may come from a repaired S, while the S returned below is the
  // one formed above.
  out.nis = nu.dot(factor->solve(nu));
  // With a gate set, a NIS that is not finite is rejected, as is one above the threshold; a NIS
  // equal to the threshold passes. Without a gate the NIS does not influence acceptance.
  out.accepted = !innovation_gate_chi_squared || (std::isfinite(out.nis) && out.nis <= *innovation_gate_chi_squared);
  out.innovation = std::move(nu);
  out.measurement_noise = std::move(r);
  out.innovation_covariance = std::move(s);
  return out;
}

std::vector<std::string> KalmanFilterCore::accepted_observation_ids() const {
  std::vector<std::string> ids;
  for (const auto& s : steps) {
    if (s.accepted) ids.push_back(s.observation_id);
  }
  return ids;
}

// Lists the steps skipped after a failure along with those stopped by the gate; a set reason in
// the step tells them apart.
std::vector<std::string> KalmanFilterCore::rejected_observation_ids() const {
  std::vector<std::string> ids;
  for (const auto& s : steps) {
    if (!s.accepted) ids.push_back(s.observation_id);
  }
  return ids;
}

std::optional<double> KalmanFilterCore::recent_rejection_fraction() const {
  if (consistency_samples.empty()) return std::nullopt;
  const auto rejected = std::count_if(consistency_samples.begin(), consistency_samples.end(),
                                      [](const ConsistencySample& s) { return !s.accepted; });
  return static_cast<double>(rejected) / static_cast<double>(consistency_samples.size());
}

// Skipped steps carry a NaN and are left out here, although recent_rejection_fraction counts them;
// the two figures can therefore rest on different numbers of samples.
std::optional<double> KalmanFilterCore::recent_normalized_nis_mean() const {
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto& s : consistency_samples) {
    if (!std::isfinite(s.normalized_nis)) continue;
    sum += s.normalized_nis;
    ++count;
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

// Passes when nothing is seeded yet, because the first seed takes its size from the current flags.
FilterExpected<void> KalmanFilterCore::check_estimate_layout() const {
  if (!estimate || static_cast<std::size_t>(estimate->state_vector.size()) == state_dimension()) return {};
  return filter_error(fmt::format(
      "the filter state has {} elements but estimate_drag={} and estimate_srp={} call for {}; the layout is fixed "
      "when the filter seeds, so call solve to restart from the a-priori",
      estimate->state_vector.size(), estimate_drag, estimate_srp, state_dimension()));
}

std::string KalmanFilterCore::process_noise_dimension_message(std::string_view preset_hint) const {
  return fmt::format(
      "process-noise dimension {} does not match the {}-element filter state (estimate_drag={}, estimate_srp={}); "
      "call set_process_noise with a matching ProcessNoise (e.g. ProcessNoise::{} for a 7-element state)",
      process_noise.dimension(), state_dimension(), estimate_drag, estimate_srp, preset_hint);
}

// Builds the first filter state: the a-priori in TEME as a Cartesian vector, then as elements,
// with its covariance carried along the same way and the coefficient variances filled in. The flag
// decides whether failures of the nudged reference and of the TEME conversion get the
// seed-covariance prefix or pass through unchanged.
FilterExpected<FilterState> KalmanFilterCore::seed_state(bool wrap_teme_failure) const {
  if (!a_priori.cartesian_state)
    return filter_error("a_priori must have a cartesian_state to initialize the Kalman filter");
  const auto& props = a_priori.physical_properties;
  auto cartesian = cartesian_state_vector(*a_priori.cartesian_state, estimate_drag, estimate_srp,
                                          props.drag_coefficient, props.srp_coefficient);
  if (!cartesian) return std::unexpected(cartesian.error());
  const ModifiedJulianDate epoch = a_priori.cartesian_state->epoch;
  auto state = cartesian_vector_to_equinoctial(*cartesian, epoch);
  if (!state) {
    return std::unexpected(
        Error::from(state.error()).prefixed("filter initialization: seed state has no equinoctial form: "));
  }
  const auto wrapped = [](const std::string& text) {
    return filter_error(fmt::format("filter initialization: seed covariance has no equinoctial form: {}", text));
  };
  // Without an a-priori covariance the seed takes sigmas of 0.5 km per position axis and 5e-5
  // km/s, that is 5 cm/s, per velocity axis, uncorrelated in TEME.
  const CovarianceMatrix seed_covariance =
      a_priori.covariance
          ? *a_priori.covariance
          : *CovarianceMatrix::try_new(
                Eigen::VectorXd((Eigen::VectorXd(6) << 0.25, 0.25, 0.25, 2.5e-9, 2.5e-9, 2.5e-9).finished())
                    .asDiagonal(),
                teme_covariance_type());
  const CartesianState seed_cartesian = cartesian_state_from_vector(*cartesian, epoch);
  // The mapping into elements is taken about a reference held off zero eccentricity and zero
  // inclination, where the periapsis and the node are undefined. The state vector itself is not
  // nudged.
  auto reference = nudged_reference_state(seed_cartesian);
  if (!reference) {
    if (wrap_teme_failure) return wrapped(reference.error().message());
    return std::unexpected(reference.error());
  }
  auto teme = seed_covariance.to_type(teme_covariance_type(), seed_cartesian);
  if (!teme) {
    if (wrap_teme_failure) return wrapped(teme.error().to_string());
    return std::unexpected(Error::from(teme.error()));
  }
  auto equinoctial = teme->to_type(CovarianceType::equinoctial(), *reference);
  if (!equinoctial) return wrapped(equinoctial.error().to_string());
  const auto n = static_cast<Eigen::Index>(state_dimension());
  // Growing from 6 to 7 or 8 rows leaves the coefficient variances at zero, which is what
  // seed_parameter_variances looks for, so the resize has to come first.
  Eigen::MatrixXd p = resize_square_matrix(equinoctial->matrix(), n);
  seed_parameter_variances(p, *state, estimate_drag, estimate_srp);
  // Checked last, so that whatever the conversions and the seeding above yield is covered before
  // the filter starts from it.
  if (auto ok = check_vector_finite("filter initialization: seed state", *state, epoch); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check_matrix_finite("filter initialization: seed covariance", p, epoch); !ok) {
    return std::unexpected(ok.error());
  }
  return FilterState{std::move(*state), std::move(p), epoch};
}

// ---- batches and conversions -------------------------------------------------------------------

namespace {
const char* channel_name(MeasurementChannel channel) {
  switch (channel) {
    case MeasurementChannel::RightAscension:
      return "right ascension";
    case MeasurementChannel::Declination:
      return "declination";
    case MeasurementChannel::Range:
      return "range";
    case MeasurementChannel::RangeRate:
      return "range rate";
    case MeasurementChannel::RightAscensionRate:
      return "right-ascension rate";
    case MeasurementChannel::DeclinationRate:
      return "declination rate";
    case MeasurementChannel::Tdoa:
      return "TDOA";
    case MeasurementChannel::Fdoa:
      return "FDOA";
  }
  // Reached only for a value outside the enumerators.
  return "measurement";
}
}  // namespace

FilterExpected<void> check_observation_finite(const Observation& observation) {
  const MeasurementVector measured = measurement_vector(observation);
  // Just the first `size` entries of the fixed-length arrays belong to this observation.
  for (std::size_t k = 0; k < measured.size; ++k) {
    if (!std::isfinite(measured.values[k])) {
      return filter_error(fmt::format("observation '{}' has a non-finite {} ({}); refused", observation.id,
                                      channel_name(measured.channels[k]), measured.values[k]));
    }
  }
  // A bad observer position would pass the check of the measured values and show up only later, in
  // the predicted measurement.
  const CartesianVector& site = observation.topocentric_state.origin_state().position;
  if (!std::isfinite(site.x) || !std::isfinite(site.y) || !std::isfinite(site.z)) {
    return filter_error(fmt::format("observation '{}' has a non-finite observer position; refused", observation.id));
  }
  return {};
}

namespace {
std::unexpected<Error> processed_again(const std::string& id) {
  return filter_error(
      fmt::format("observation '{}' was already given to the filter; an observation is counted once", id));
}
}  // namespace

FilterExpected<void> check_not_processed(const std::string& id, const std::vector<Observation>& processed) {
  for (const Observation& o : processed)
    if (o.id == id) return processed_again(id);
  return {};
}

FilterExpected<void> check_not_processed(const std::string& id, const std::vector<std::string>& processed) {
  if (std::find(processed.begin(), processed.end(), id) != processed.end()) return processed_again(id);
  return {};
}

// Checks, converts and orders the queue for a run, stopping at the first failure. An empty queue
// is a success here; prepare_filter_run turns it into an error.
FilterExpected<std::vector<Observation>> prepare_filter_observations(const std::vector<Observation>& observations) {
  std::vector<Observation> prepared;
  prepared.reserve(observations.size());
  // The views point at ids in the caller's vector, which is not modified and outlives this set, so
  // no string is copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(observations.size());
  for (const auto& o : observations) {
    if (!seen.insert(o.id).second) return processed_again(o.id);
    if (auto ok = check_observation_finite(o); !ok) return std::unexpected(ok.error());
    auto teme = o.to_teme();
    if (!teme) return std::unexpected(teme.error());
    prepared.push_back(std::move(*teme));
  }
  // Filters step forward in time, so the queue is ordered by epoch whatever order it was given in.
  // The stable sort keeps observations of equal epoch in queue order, which makes a run
  // repeatable.
  std::stable_sort(prepared.begin(), prepared.end(),
                   [](const Observation& a, const Observation& b) { return a.epoch() < b.epoch(); });
  return prepared;
}

FilterExpected<std::vector<Observation>> prepare_filter_run(const std::vector<Observation>& observations) {
  auto prepared = prepare_filter_observations(observations);
  if (prepared && prepared->empty()) return filter_error("no observations to process");
  return prepared;
}

// Flies an element vector from one epoch to another: elements to Cartesian, into a copy of the
// a-priori satellite, through its propagator and back to elements. The a-priori itself is left
// untouched, so the call can be repeated for perturbed states.
FilterExpected<Eigen::VectorXd> propagate_filter_state(const Eigen::VectorXd& v, const ModifiedJulianDate& from,
                                                       const ModifiedJulianDate& to, const Satellite& a_priori,
                                                       bool estimate_drag, bool estimate_srp) {
  auto x_c = equinoctial_vector_to_cartesian(v, from);
  if (!x_c) return std::unexpected(x_c.error());
  auto satellite = satellite_from_state_vector(*x_c, from, a_priori, estimate_drag, estimate_srp);
  if (!satellite) return std::unexpected(satellite.error());
  auto propagated = state_vector_at_epoch(*satellite, to, estimate_drag, estimate_srp);
  if (!propagated) return std::unexpected(propagated.error());
  return cartesian_vector_to_equinoctial(*propagated, to);
}

FilterExpected<Eigen::VectorXd> cartesian_state_vector(const CartesianState& state, bool estimate_drag,
                                                       bool estimate_srp, double drag_coefficient,
                                                       double srp_coefficient) {
  auto teme = state.to_reference_frame(ReferenceFrame::TEME, PerformancePriority::Precision);
  if (!teme) return std::unexpected(teme.error());
  if (!teme->velocity) return filter_error("state is missing velocity");
  // The size is 6, 7 or 8. Drag comes before SRP, and with SRP alone its coefficient takes index
  // 6.
  Eigen::VectorXd v(6 + (estimate_drag ? 1 : 0) + (estimate_srp ? 1 : 0));
  // The comma initialiser has to cover the whole vector, so the coefficient slots are zeroed here
  // and set below.
  v << teme->position.x, teme->position.y, teme->position.z, teme->velocity->x, teme->velocity->y, teme->velocity->z,
      Eigen::VectorXd::Zero(v.size() - 6);
  Eigen::Index k = 6;
  if (estimate_drag) v(k++) = drag_coefficient;
  if (estimate_srp) v(k++) = srp_coefficient;
  return v;
}

CartesianState cartesian_state_from_vector(const Eigen::VectorXd& v, const ModifiedJulianDate& epoch) {
  return CartesianState{epoch, CartesianVector{v(0), v(1), v(2)}, CartesianVector{v(3), v(4), v(5)}, std::nullopt,
                        ReferenceFrame::TEME};
}

FilterExpected<Eigen::VectorXd> cartesian_vector_to_equinoctial(const Eigen::VectorXd& v,
                                                                const ModifiedJulianDate& epoch) {
  auto k = cartesian_state_from_vector(v, epoch).to_keplerian(EGM96_MU);
  if (!k) return std::unexpected(k.error());
  // Starting from a copy carries the drag and SRP entries behind the six elements through
  // unchanged; equinoctial_vector_to_cartesian does the same on the way back.
  Eigen::VectorXd out = v;
  const double t = std::tan(k->inclination / 2.0);
  out(0) = k->semi_major_axis;
  // With e = 0.1, a node of 30° and a periapsis argument of 40°, af = 0.1·cos 70° ≈ 0.034 and ag =
  // 0.1·sin 70° ≈ 0.094. With an inclination of 60°, chi ≈ 0.577·sin 30° ≈ 0.289 and psi = 0.5.
  out(1) = k->eccentricity * std::cos(k->ascending_node + k->argument_of_periapsis);
  out(2) = k->eccentricity * std::sin(k->ascending_node + k->argument_of_periapsis);
  out(3) = t * std::sin(k->ascending_node);
  out(4) = t * std::cos(k->ascending_node);
  // This is the mean longitude, node plus periapsis argument plus mean anomaly, which is why a
  // two-body drift changes it linearly in time.
  out(5) = wrap_two_pi(std::fmod(k->ascending_node + k->argument_of_periapsis + k->mean_anomaly, TWO_PI));
  return out;
}

FilterExpected<Eigen::VectorXd> equinoctial_vector_to_cartesian(const Eigen::VectorXd& v,
                                                                const ModifiedJulianDate& epoch) {
  (void)epoch;
  KeplerianElements k;
  k.semi_major_axis = v(0);
  // For an equatorial orbit chi and psi are zero and atan2 gives 0. The same happens to varpi for
  // a circular orbit, and the differences below move the angle into the next one, so the mean
  // longitude is kept.
  k.ascending_node = wrap_two_pi(std::atan2(v(3), v(4)));
  k.inclination = 2.0 * std::atan(std::sqrt(v(3) * v(3) + v(4) * v(4)));
  const double varpi = std::atan2(v(2), v(1));
  k.argument_of_periapsis = wrap_two_pi(varpi - k.ascending_node);
  k.mean_anomaly = wrap_two_pi(v(5) - varpi);
  k.eccentricity = std::sqrt(v(1) * v(1) + v(2) * v(2));
  auto pv = k.to_position_velocity(EGM96_MU);
  if (!pv) return std::unexpected(pv.error());
  Eigen::VectorXd out = v;
  out(0) = pv->position.x;
  out(1) = pv->position.y;
  out(2) = pv->position.z;
  out(3) = pv->velocity.x;
  out(4) = pv->velocity.y;
  out(5) = pv->velocity.z;
  return out;
}

// Pulls a state that an update or a perturbation has pushed out of range back to one with an
// elliptic orbit: a of at least 1 km, eccentricity below 1, L within one turn. A NaN in af or ag
// passes through, since the comparison with the limit is then false.
void normalize_equinoctial_state(Eigen::VectorXd& v) {
  v(0) = std::isnan(v(0)) ? 1.0 : std::max(v(0), 1.0);
  const double e = std::sqrt(v(1) * v(1) + v(2) * v(2));
  if (e >= MAX_ECCENTRICITY_NORM) {
    // Both components take the same factor, so the direction to periapsis is kept: (0.9, 1.2) has
    // length 1.5 and becomes about (0.6, 0.8).
    v(1) *= MAX_ECCENTRICITY_NORM / e;
    v(2) *= MAX_ECCENTRICITY_NORM / e;
  }
  v(5) = wrap_two_pi(v(5));
}

FilterExpected<Satellite> satellite_from_state_vector(const Eigen::VectorXd& v, const ModifiedJulianDate& epoch,
                                                      const Satellite& a_priori, bool estimate_drag,
                                                      bool estimate_srp) {
  if (v.size() < 6) return filter_error("cartesian state vector must have at least 6 elements");
  Satellite satellite = a_priori.clone_without_caches();
  Eigen::Index k = 6;
  // The index moves on only when drag is read, so SRP is taken from slot 7 behind drag and from
  // slot 6 on its own. A vector too short for a requested coefficient leaves the a-priori value in
  // place.
  if (estimate_drag && v.size() > 6) satellite.physical_properties.drag_coefficient = v(k++);
  if (estimate_srp && v.size() > k) satellite.physical_properties.srp_coefficient = v(k);
  return std::move(satellite).with_cartesian_state(cartesian_state_from_vector(v, epoch));
}

// Takes the satellite by mutable reference because the propagation may change it. The coefficients
// come from the satellite, not from the propagated state.
FilterExpected<Eigen::VectorXd> state_vector_at_epoch(Satellite& satellite, const ModifiedJulianDate& epoch,
                                                      bool estimate_drag, bool estimate_srp) {
  auto state = satellite.state_at_epoch_mut(epoch, ReferenceFrame::TEME);
  if (!state) return std::unexpected(Error::from(state.error()));
  return cartesian_state_vector(*state, estimate_drag, estimate_srp, satellite.physical_properties.drag_coefficient,
                                satellite.physical_properties.srp_coefficient);
}

Eigen::MatrixXd resize_square_matrix(const Eigen::MatrixXd& m, Eigen::Index n) {
  if (m.rows() == n && m.cols() == n) return m;
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(n, n);
  // Growing pads with zeros and shrinking drops the trailing rows and columns; the shared leading
  // block is copied as it is.
  const Eigen::Index r = std::min(n, m.rows()), c = std::min(n, m.cols());
  out.topLeftCorner(r, c) = m.topLeftCorner(r, c);
  return out;
}

// Fills in only variances that are exactly zero, so a covariance that already covers the
// coefficients keeps its own values.
void seed_parameter_variances(Eigen::MatrixXd& p, const Eigen::VectorXd& state, bool estimate_drag, bool estimate_srp) {
  const auto seed = [&](Eigen::Index i) {
    if (i < p.rows() && i < state.size() && p(i, i) == 0.0) {
      // Half the value, but at least 0.01: a coefficient of 2.2 gets a sigma of 1.1 and a variance
      // of 1.21, one of 0 gets 1e-4. Without the floor a coefficient of zero would have no
      // variance and never be corrected.
      const double s = std::max(0.5 * std::fabs(state(i)), 0.01);
      p(i, i) = s * s;
    }
  };
  // Slot 6 holds whichever coefficient comes first; slot 7 exists only when both are estimated.
  if ((estimate_drag || estimate_srp) && state.size() > 6) seed(6);
  if (estimate_drag && estimate_srp) seed(7);
}

FilterExpected<void> check_vector_finite(std::string_view label, const Eigen::VectorXd& v,
                                         const ModifiedJulianDate& epoch) {
  if (v.allFinite()) return {};
  return filter_error(
      fmt::format("{} is non-finite (NaN or infinity) at MJD {}", label, format_fixed(fractional_mjd(epoch), 6)));
}

FilterExpected<void> check_matrix_finite(std::string_view label, const Eigen::MatrixXd& m,
                                         const ModifiedJulianDate& epoch) {
  if (m.allFinite()) return {};
  return filter_error(
      fmt::format("{} is non-finite (NaN or infinity) at MJD {}", label, format_fixed(fractional_mjd(epoch), 6)));
}

Eigen::VectorXd finite_difference_steps(bool estimate_drag, bool estimate_srp, std::optional<double> drag,
                                        std::optional<double> srp) {
  Eigen::VectorXd steps(6 + (estimate_drag ? 1 : 0) + (estimate_srp ? 1 : 0));
  steps.head<3>().setConstant(1e-3);
  steps.segment<3>(3).setConstant(1e-6);
  const auto parameter = [](std::optional<double> value) {
    // A coefficient of 2.2 is stepped by 1.1, one of zero by 5e-7 so that the difference quotient
    // never divides by zero, and a missing one by 1e-4.
    return value ? 0.5 * std::max(std::fabs(*value), 1e-6) : 1e-4;
  };
  Eigen::Index k = 6;
  if (estimate_drag) steps(k++) = parameter(drag);
  if (estimate_srp) steps(k) = parameter(srp);
  return steps;
}

// Returns a state usable as the reference of an element Jacobian, raising a near-zero eccentricity
// or inclination to a small floor. It is meant for linearising, since a nudged state no longer
// lies on the original orbit.
FilterExpected<CartesianState> nudged_reference_state(const CartesianState& state) {
  auto k = state.to_keplerian(EGM96_MU);
  if (!k) return std::unexpected(k.error());
  bool changed = false;
  if (k->eccentricity < MIN_REFERENCE_ECCENTRICITY) {
    k->eccentricity = MIN_REFERENCE_ECCENTRICITY;
    changed = true;
  }
  if (std::fabs(std::tan(k->inclination / 2.0)) < MIN_REFERENCE_TAN_HALF_INCLINATION) {
    k->inclination = NUDGED_INCLINATION;
    changed = true;
  }
  // An untouched state is returned as given, without the rounding of a round trip through the
  // elements.
  if (!changed) return state;
  auto pv = k->to_position_velocity(EGM96_MU);
  if (!pv) return std::unexpected(pv.error());
  return CartesianState{state.epoch, pv->position, pv->velocity, std::nullopt, state.reference_frame};
}

// Cartesian transition matrix of two-body motion, read from right to left: into elements at the
// start, the drift there, and back to Cartesian at state1. The caller supplies the starting
// inverse Jacobian.
std::optional<Eigen::Matrix<double, 6, 6>> two_body_stm_equinoctial(const Eigen::Matrix<double, 6, 6>& j0_inverse,
                                                                    const CartesianState& state1, double a, double dt,
                                                                    double mu) {
  auto j1 = cartesian_to_equinoctial_with_jacobian(state1, mu);
  if (!j1) return std::nullopt;
  // The mean motion n = √(μ/a³) falls by 1.5·n/a per km of a. For a = 7000 km with Earth's μ that
  // is about 2.31e-7 rad/s, so after 60 s a 1 km larger orbit trails by about 1.39e-5 rad.
  const double k = dt * 1.5 * std::sqrt(mu / (a * a * a)) / a;
  Eigen::Matrix<double, 6, 6> phi = Eigen::Matrix<double, 6, 6>::Identity();
  phi(5, 0) = -k;
  Eigen::Matrix<double, 6, 6> out = j1->first * phi * j0_inverse;
  // A semi-major axis of zero or below makes the drift term infinite or NaN, which is caught here.
  if (!out.allFinite()) return std::nullopt;
  return out;
}

std::optional<OrbitElementBounds> orbit_element_bounds_of_states(const std::vector<CartesianState>& states) {
  std::optional<OrbitElementBounds> bounds;
  for (const auto& s : states) {
    auto k = s.to_keplerian(EGM96_MU);
    // A state without Keplerian elements is left out instead of failing the whole set; nothing is
    // returned when none converts.
    if (!k) continue;
    if (!bounds) {
      bounds = OrbitElementBounds{k->semi_major_axis, k->semi_major_axis, k->eccentricity,
                                  k->eccentricity,    k->inclination,     k->inclination};
      continue;
    }
    bounds->a_min = std::min(bounds->a_min, k->semi_major_axis);
    bounds->a_max = std::max(bounds->a_max, k->semi_major_axis);
    bounds->e_min = std::min(bounds->e_min, k->eccentricity);
    bounds->e_max = std::max(bounds->e_max, k->eccentricity);
    bounds->i_min = std::min(bounds->i_min, k->inclination);
    bounds->i_max = std::max(bounds->i_max, k->inclination);
  }
  return bounds;
}

// Records a failed update so that after_step can take it like any other: the prior becomes the
// estimate, the empty innovation keeps the monitor still, and the step counts as not accepted.
FilterStepResult skipped_filter_step(std::string observation_id, const FilterState& prior, std::string reason) {
  FilterStepResult step;
  step.observation_id = std::move(observation_id);
  step.pre_fit_state = prior;
  step.post_fit_state = prior;
  step.innovation = Eigen::VectorXd(0);
  step.innovation_covariance = Eigen::MatrixXd(0, 0);
  step.kalman_gain = Eigen::MatrixXd(0, 0);
  const Eigen::Index n = prior.state_vector.size();
  step.cross_covariance = Eigen::MatrixXd::Zero(n, n);
  step.reason = std::move(reason);
  step.innovation_chi_squared = std::numeric_limits<double>::quiet_NaN();
  step.accepted = false;
  return step;
}

// Looks at slot 0 alone, which matches the single component that innovation_statistics wraps.
bool carries_right_ascension(const Observation& observation) {
  std::array<MeasurementChannel, MAX_MEASUREMENT_CHANNELS> channels{};
  const std::size_t count = observation_channels(observation, channels);
  return count > 0 && channels[0] == MeasurementChannel::RightAscension;
}

double centre_wrap(double angle) {
  // Maps to [−π, π): 3.5 becomes about −2.783 and −4 about 2.283. fmod keeps the sign of its
  // argument, so a negative remainder needs one more turn; π itself comes back as −π.
  double r = std::fmod(angle + PI, TWO_PI);
  if (r < 0.0) r += TWO_PI;
  return r - PI;
}

double fractional_mjd(const ModifiedJulianDate& epoch) {
  // A double near 60000 days resolves somewhat under a microsecond, so this suits messages, while
  // gaps are taken from the exact epochs by filter_seconds_between.
  return static_cast<double>(epoch.days()) + static_cast<double>(epoch.nanoseconds()) / 86'400'000'000'000.0;
}

FilterExpected<double> filter_seconds_between(const ModifiedJulianDate& from, const ModifiedJulianDate& to) {
  // Positive when `to` is the later epoch.
  auto span = to.difference(from);
  if (!span) return std::unexpected(Error::from(span.error()));
  return span->in_seconds();
}

Eigen::VectorXd element_difference(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  Eigen::VectorXd d = a - b;
  // Two longitudes on either side of the 0/2π seam would otherwise differ by almost a full turn.
  if (d.size() > 5) d(5) = centre_wrap(d(5));
  return d;
}

Eigen::VectorXd sanitised_sum(const Eigen::VectorXd& base, const Eigen::VectorXd& delta) {
  Eigen::VectorXd out = base + delta;
  normalize_equinoctial_state(out);
  return out;
}

std::vector<ObservationResidual> residuals_along(Satellite& satellite, const std::vector<Observation>& observations) {
  std::vector<ObservationResidual> out;
  for (const auto& observation : observations) {
    auto state = satellite.state_at_epoch_mut(observation.epoch(), ReferenceFrame::TEME);
    // Observations whose state or residual cannot be formed are left out, so the result may be
    // shorter than the input and cannot be matched to it by index.
    if (!state) continue;
    auto residual = residual_against_state(observation, *state);
    if (residual) out.push_back(std::move(*residual));
  }
  return out;
}

// Maps the element covariance to TEME about the given reference and stores it last, so a failure
// leaves the satellite's previous covariance in place.
FilterExpected<void> set_teme_covariance(Satellite& satellite, const Eigen::MatrixXd& equinoctial,
                                         const CartesianState& reference) {
  auto covariance = CovarianceMatrix::try_new(equinoctial, CovarianceType::equinoctial());
  if (!covariance) return std::unexpected(Error::from(covariance.error()));
  auto teme = covariance->to_type(teme_covariance_type(), reference);
  if (!teme) return std::unexpected(Error::from(teme.error()));
  satellite.covariance = std::move(*teme);
  return {};
}

}  // namespace nv
