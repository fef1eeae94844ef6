// Unscented Kalman filter, its smoother and the fixed-lag estimate.
//
// With the default alpha = 1e-3 the centre weight is about −10⁶ and the others about +8·10⁴:
// the moments are differences of huge sums, so every predicted and posterior covariance is
// certified (no variance below −1e-9 of its accumulation scale, no posterior variance above its
// prior, each beyond what the rounding of the stored points can account for; σ_L within π)
// rather than trusted. The mean longitude is averaged on the circle and every difference of L is
// centre-wrapped, so points straddling 0 rad do not average to π.
#include "estimation/filters/member_batches.hpp"
#include "core/constants.hpp"
#include "estimation/filters/unscented_kalman_filter.hpp"

#include <algorithm>
#include <cmath>
#include <bit>
#include <exception>
#include <limits>
#include <numbers>
#include <utility>

#include <fmt/format.h>

#include "core/format.hpp"
#include "covariance/covariance_matrix.hpp"
#include "estimation/filters/factorisation.hpp"
#include "estimation/observation/measurement_model.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

using constants::PI;
// Steps shorter than this are treated as the same epoch: predict adds noise in place and skips
// sigma points and propagation.
constexpr double SAME_EPOCH_SECONDS = 1e-6;
// Below this step length one propagation of the mean stands in for the whole set, and the other
// points are placed by a two-body shift.
constexpr double SIGMA_PROPAGATION_SECONDS = 120.0;
// Relative to a sum of absolute terms, not to the variance itself. An accumulation scale of 1e4
// tolerates a variance down to about −1e-5.
constexpr double VARIANCE_TOLERANCE = 1e-9;
constexpr double ROUNDING_UNIT = std::numeric_limits<double>::epsilon();

std::string six(double value) { return format_fixed(value, 6); }
std::string mjd_text(const ModifiedJulianDate& epoch) { return six(fractional_mjd(epoch)); }

// Labels for error messages. Indices from 6 upwards share one label, since whether slot 6 is drag
// or SRP depends on which parameters are estimated.
const char* element_name(Eigen::Index i) {
  switch (i) {
    case 0:
      return "semi-major axis `a`";
    case 1:
      return "eccentricity vector `af`";
    case 2:
      return "eccentricity vector `ag`";
    case 3:
      return "node vector `chi`";
    case 4:
      return "node vector `psi`";
    case 5:
      return "mean longitude `L`";
    default:
      return "drag / SRP parameter";
  }
}

// Negative variances beyond rounding of the accumulated terms, or σ_L past π: either way the
// matrix no longer describes a distribution.
// `rounding` is what the rounding of the stored points alone can move each variance by.
FilterExpected<void> certify_predicted(const Eigen::MatrixXd& p, const Eigen::VectorXd& scale,
                                       const Eigen::VectorXd& rounding, const ModifiedJulianDate& epoch) {
  // Returns at the first failing channel. Comparisons with NaN are false and would pass unnoticed,
  // which is why predicted_moments checks finiteness before calling this.
  const Eigen::Index n = p.rows();
  for (Eigen::Index i = 0; i < std::min(scale.size(), n); ++i) {
    // The allowance adds a relative part, for cancellation among the summed terms, to an absolute
    // part for rounding of the stored points. A small negative variance within it passes and is
    // left unchanged.
    if (p(i, i) < -(VARIANCE_TOLERANCE * scale(i) + (i < rounding.size() ? rounding(i) : 0.0))) {
      return filter_error(fmt::format(
          "predict: predicted variance for the {} (state index {}) is negative, {} against an accumulation scale "
          "of {}, at MJD {}; the predicted covariance is not a covariance",
          element_name(i), i, six(p(i, i)), six(scale(i)), mjd_text(epoch)));
    }
  }
  // Compares variances, so the limit is π². The size test guards states that have no longitude
  // slot.
  if (n > 5 && p(5, 5) > PI * PI) {
    return filter_error(fmt::format(
        "predict: predicted mean-longitude 1-sigma is {} rad at MJD {}, past the {} rad ceiling; the along-track "
        "distribution has wrapped the orbit, so this covariance describes no phase at all and every moment built "
        "on it is meaningless",
        six(std::sqrt(p(5, 5))), mjd_text(epoch), six(PI)));
  }
  return {};
}

// How far the rounding of the sigma points and of their predictions alone can move each
// posterior variance. A point is stored as the mean plus a deviation of about γσ, so each entry
// carries an absolute error of ε|χ| — large against γσ when σ is small beside the element — and
// the weights of about ±1/(2γ²) scale that error up; the same holds for the predicted
// measurements through the gain. The 1e-9 relative tolerance alone is tighter than this.
Eigen::VectorXd posterior_rounding(const std::vector<Eigen::VectorXd>& points, const Eigen::VectorXd& x,
                                   const std::vector<Eigen::VectorXd>& dx, const std::vector<Eigen::VectorXd>& dz,
                                   const std::vector<Eigen::VectorXd>& predictions, const Eigen::VectorXd& z_hat,
                                   const Eigen::MatrixXd& gain, const std::vector<double>& wc) {
  // A first-order bound would not be enough when the deviation itself is tiny: an error δ in e
  // changes e² by up to 2|e|δ + δ², and both terms are summed below, weighted by |wᶜ|.
  const Eigen::Index n = x.size();
  const Eigen::MatrixXd gain_abs = gain.cwiseAbs();
  Eigen::VectorXd out = Eigen::VectorXd::Zero(n);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Eigen::VectorXd z_size = predictions[i].cwiseAbs() + z_hat.cwiseAbs();
    // The absolute gain carries measurement errors into state units, channel by channel, without
    // letting signs cancel.
    const Eigen::VectorXd delta = ROUNDING_UNIT * (points[i].cwiseAbs() + x.cwiseAbs() + gain_abs * z_size);
    const Eigen::VectorXd e = (dx[i] - gain * dz[i]).cwiseAbs();
    out += std::fabs(wc[i]) * (2.0 * e.cwiseProduct(delta) + delta.cwiseProduct(delta));
  }
  // Each of the sums adds one rounding per point on top.
  return out * static_cast<double>(points.size());
}

// The measurement of every sigma point; a channel the model does not give is NaN.
FilterExpected<std::vector<Eigen::VectorXd>> sigma_point_measurements(const std::vector<Eigen::VectorXd>& points,
                                                                      const Observation& observation,
                                                                      const ModifiedJulianDate& t, Eigen::Index m) {
  // Each point is converted to Cartesian before the measurement model is applied. A single failure
  // fails the whole set, as the weighted moments need a prediction for every weight.
  std::vector<Eigen::VectorXd> predictions;
  predictions.reserve(points.size());
  for (const auto& chi : points) {
    auto x_c = equinoctial_vector_to_cartesian(chi, t);
    if (!x_c) return std::unexpected(x_c.error());
    auto prediction = measurement_partials(observation, cartesian_state_from_vector(*x_c, t), false);
    if (!prediction) return std::unexpected(prediction.error());
    Eigen::VectorXd z_i(m);
    for (Eigen::Index k = 0; k < m; ++k) {
      // NaN marks the channel as absent; a zero would look like a genuine predicted value and
      // produce a false innovation.
      z_i(k) = k < static_cast<Eigen::Index>(prediction->size) ? prediction->values[static_cast<std::size_t>(k)]
                                                               : std::numeric_limits<double>::quiet_NaN();
    }
    predictions.push_back(std::move(z_i));
  }
  return predictions;
}

// The weighted mean of the predicted measurements, right ascension averaged on the circle.
Eigen::VectorXd measurement_mean(const std::vector<Eigen::VectorXd>& predictions, const std::vector<double>& wm,
                                 bool wrap_ra) {
  // An empty prediction list gives an empty mean rather than reading the first entry.
  Eigen::VectorXd z_hat = Eigen::VectorXd::Zero(predictions.empty() ? 0 : predictions.front().size());
  for (std::size_t i = 0; i < predictions.size(); ++i) z_hat += wm[i] * predictions[i];
  if (wrap_ra) {
    double s = 0.0, c = 0.0;
    for (std::size_t i = 0; i < predictions.size(); ++i) {
      s += wm[i] * std::sin(predictions[i](0));
      c += wm[i] * std::cos(predictions[i](0));
    }
    // Replaces the linear sum in slot 0, which is wrong near zero: directions 0.01 and 2π − 0.01
    // would average to π. atan2 answers between −π and π, so it may differ from a prediction by a
    // full turn; sigma_deviations removes that by wrapping.
    z_hat(0) = std::atan2(s, c);
  }
  return z_hat;
}

// Each point's deviations from the means and the weighted moments P_zz (without R) and P_xz.
struct SigmaDeviations {
  // dz and dx share the index of the sigma points and their weights. They are kept, not just
  // summed, because posterior_covariance rebuilds each residual from them with the final gain.
  std::vector<Eigen::VectorXd> dz;
  std::vector<Eigen::VectorXd> dx;
  Eigen::MatrixXd p_zz;
  Eigen::MatrixXd p_xz;
};

// Deviations are taken from the predicted state x, the same mean the points were generated around,
// and from z_hat.
SigmaDeviations sigma_deviations(const SigmaPointSet& sigma, const Eigen::VectorXd& x,
                                 const std::vector<Eigen::VectorXd>& predictions, const Eigen::VectorXd& z_hat,
                                 bool wrap_ra) {
  const auto count = sigma.points.size();
  const Eigen::Index n = x.size();
  const Eigen::Index m = z_hat.size();
  const auto& wc = sigma.covariance_weights;
  SigmaDeviations out{std::vector<Eigen::VectorXd>(count), std::vector<Eigen::VectorXd>(count),
                      Eigen::MatrixXd::Zero(m, m), Eigen::MatrixXd::Zero(n, m)};
  for (std::size_t i = 0; i < count; ++i) {
    out.dz[i] = predictions[i] - z_hat;
    // Wrapped before the products below, since a deviation close to 2π would be squared into P_zz
    // and then scaled by a weight of order 1e4 or more.
    if (wrap_ra) out.dz[i](0) = centre_wrap(out.dz[i](0));
    out.dx[i] = element_difference(sigma.points[i], x);
    out.p_zz += wc[i] * out.dz[i] * out.dz[i].transpose();
    out.p_xz += wc[i] * out.dx[i] * out.dz[i].transpose();
  }
  return out;
}

// The gain and R the posterior is formed with: the plain ones, or under a Huber threshold h an
// outlying innovation (NIS > h²) down-weighted by inflating R until its standardised size is h.
struct WeightedGain {
  // The gain and noise belong together: posterior_covariance uses both, and mixing a weighted gain
  // with the plain R would misstate the result.
  Eigen::MatrixXd gain;
  Eigen::MatrixXd measurement_noise;
};

// For threshold 3 and NIS 36, f = 6/3 = 2, so R is doubled and the gain recomputed. At NIS 9 or
// below the plain gain is returned.
WeightedGain huber_weighted_gain(std::optional<double> threshold, const InnovationSolve& solved,
                                 const Eigen::MatrixXd& p_xz) {
  WeightedGain out{solved.gain, solved.measurement_noise};
  const double nis = solved.nis;
  // No threshold, or a NIS that is NaN or infinite, leaves the update unweighted.
  if (!threshold || !std::isfinite(nis)) return out;
  const double h = *threshold;
  if (!(h > 0.0 && nis > h * h)) return out;
  const double f = std::sqrt(nis) / h;
  const Eigen::MatrixXd& r = solved.measurement_noise;
  const Eigen::MatrixXd r_h = f * r;
  // The innovation covariance already contains R once, so adding (f − 1)·R brings the noise part
  // to f·R without rebuilding P_zz.
  Eigen::LLT<Eigen::MatrixXd> weighted(solved.innovation_covariance + (f - 1.0) * r);
  // If the inflated matrix has no Cholesky factor, neither member is replaced, so the plain gain
  // stays paired with the plain R.
  if (weighted.info() == Eigen::Success) {
    // K = P_xz·S⁻¹ is found by solving S·Kᵀ = P_xzᵀ, which works because S is symmetric and avoids
    // an explicit inverse.
    out.gain = weighted.solve(p_xz.transpose()).transpose();
    out.measurement_noise = r_h;
  }
  return out;
}

// P⁺ = K R Kᵀ + Σ wᶜ eᵢ eᵢᵀ with eᵢ = dxᵢ − K dzᵢ, symmetrised, then certified against the prior:
// no variance negative and none inflated beyond what rounding of the points accounts for.
FilterExpected<Eigen::MatrixXd> posterior_covariance(const SigmaPointSet& sigma, const PredictedFilterState& predicted,
                                                     const std::vector<Eigen::VectorXd>& predictions,
                                                     const Eigen::VectorXd& z_hat, const SigmaDeviations& deviations,
                                                     const WeightedGain& weighted) {
  // This form holds for whatever gain is passed, so it is also right for a Huber-weighted one,
  // where the shorter P − K·S·Kᵀ would assume the optimal gain of the unweighted problem.
  const ModifiedJulianDate& t = predicted.epoch;
  const Eigen::VectorXd& x = predicted.state_vector;
  const Eigen::MatrixXd& p = predicted.covariance;
  const auto& wc = sigma.covariance_weights;
  const Eigen::MatrixXd& gain = weighted.gain;
  Eigen::MatrixXd p_plus = gain * weighted.measurement_noise * gain.transpose();
  for (std::size_t i = 0; i < sigma.points.size(); ++i) {
    const Eigen::VectorXd e = deviations.dx[i] - gain * deviations.dz[i];
    p_plus += wc[i] * e * e.transpose();
  }
  // Rounding leaves the two triangles slightly different; they are made equal before the diagonal
  // is judged and the matrix handed on.
  p_plus = symmetrize_matrix(p_plus);
  // Uses the same gain and deviations as the sum above, so the allowance describes exactly this
  // posterior.
  const Eigen::VectorXd rounding =
      posterior_rounding(sigma.points, x, deviations.dx, deviations.dz, predictions, z_hat, gain, wc);
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    const double prior = p(i, i), posterior = p_plus(i, i);
    // The prior supplies the relative scale. For a tightly known channel of a large element the
    // rounding term dominates and stops harmless noise from failing the update.
    const double allowance = VARIANCE_TOLERANCE * std::fabs(prior) + rounding(i);
    if (posterior < -allowance) {
      return filter_error(fmt::format(
          "update at MJD {}: posterior variance for the {} (state index {}) is negative, {} against a prior of {}; "
          "the unscented moments are inconsistent and the posterior is not a covariance",
          mjd_text(t), element_name(i), i, posterior, prior));
    }
    if (posterior > prior + allowance) {
      return filter_error(fmt::format(
          "update at MJD {}: posterior variance for the {} (state index {}) inflated from {} to {}; conditioning on "
          "a measurement cannot make a channel less certain",
          mjd_text(t), element_name(i), i, prior, posterior));
    }
  }
  return p_plus;
}

// One RTS step: the smoothed state at step k − 1 from the smoothed (x_s, P_s) at step k.
std::optional<FilterState> rts_step(const FilterState& smoothed, const FilterStepResult& step_k,
                                    const FilterStepResult& step_before) {
  // The gain is G = C·P⁻¹, with P the predicted covariance at step k and C the covariance between
  // the states at k − 1 and k recorded during the forward run. A predicted covariance without a
  // factor ends the smoothing.
  auto factor = cholesky_with_eigen_floor(step_k.pre_fit_state.covariance);
  if (!factor) return std::nullopt;
  const Eigen::MatrixXd gain = factor->solve(step_k.cross_covariance.transpose()).transpose();
  // element_difference wraps the longitude, so a smoothed state just past zero and a predicted one
  // just below 2π give a small correction.
  const Eigen::VectorXd d = element_difference(smoothed.state_vector, step_k.pre_fit_state.state_vector);
  FilterState out;
  out.state_vector = sanitised_sum(step_before.post_fit_state.state_vector, gain * d);
  // The bracket is the uncertainty removed by later observations. When smoothing changed nothing
  // at step k it is zero, and the forward covariance comes back unchanged.
  out.covariance = step_before.post_fit_state.covariance +
                   gain * (smoothed.covariance - step_k.pre_fit_state.covariance) * gain.transpose();
  out.epoch = step_before.post_fit_state.epoch;
  return out;
}

// Holds the cache lock; a scope left by an exception marks the cache poisoned, as a lock held
// through an abnormal end is.
class PoisoningLock {
 public:
  // Records how many exceptions are already in flight. Comparing counts, not testing for any
  // exception, keeps a lock taken inside a destructor during unwinding from poisoning the cache
  // wrongly.
  PoisoningLock(std::mutex& mutex, bool& poisoned)
      : lock_(mutex), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~PoisoningLock() {
    // The destructor body runs before lock_ is destroyed, so the flag is still written under the
    // mutex.
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  PoisoningLock(const PoisoningLock&) = delete;
  PoisoningLock& operator=(const PoisoningLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  // Refers to the cache's own flag, so the cache must outlive the lock.
  bool& poisoned_;
  int exceptions_;
};

}  // namespace

// ---- sigma points ----------------------------------------------------------------------------

FilterExpected<SigmaPointSet> generate_sigma_points(const Eigen::VectorXd& x, const Eigen::MatrixXd& p,
                                                    const SigmaPointParameters& parameters) {
  // Points come in the order centre, n positive offsets, n negative offsets, and the weights share
  // that order. Other code relies on index 0 being the centre: predicted_moments takes its
  // longitude reference from there.
  auto l = lower_cholesky_with_eigen_floor(p);
  if (!l) return filter_error("Cholesky decomposition failed for sigma point generation");
  const Eigen::Index n = x.size();
  const double nd = static_cast<double>(n);
  const double alpha2 = parameters.alpha * parameters.alpha;
  // With n = 7, alpha = 1e-3 and kappa = 0, c = 7e-6 and spread ≈ 0.00265. The centre weight is
  // (7e-6 − 7)/7e-6 = −999999 and the other fourteen are 1/(1.4e-5) ≈ 71428.6, which together sum
  // to one. c must be positive, or the square root and the weights are undefined.
  const double lambda = alpha2 * (parameters.kappa + nd) - nd;
  const double c = lambda + nd;
  const double spread = std::sqrt(c);
  SigmaPointSet set;
  const auto count = static_cast<std::size_t>(2 * n + 1);
  set.points.reserve(count);
  set.mean_weights.assign(count, 1.0 / (2.0 * c));
  set.covariance_weights.assign(count, 1.0 / (2.0 * c));
  set.mean_weights[0] = lambda / c;
  // The covariance weight of the centre differs from its mean weight by 1 − α² + β, so the
  // covariance weights do not sum to one and must not be used for a mean.
  set.covariance_weights[0] = set.mean_weights[0] + ((1.0 - alpha2) + parameters.beta);
  Eigen::VectorXd centre = x;
  // The centre is normalised like the offset points, so all of them follow the same conventions
  // for the elements.
  normalize_equinoctial_state(centre);
  set.points.push_back(std::move(centre));
  // Column i of the factor is the i-th offset direction. The two points at ±√c·Lᵢ, each weighted
  // 1/(2c), contribute LᵢLᵢᵀ, and over all columns these add up to P.
  for (Eigen::Index i = 0; i < n; ++i) set.points.push_back(sanitised_sum(x, spread * l->col(i)));
  for (Eigen::Index i = 0; i < n; ++i) set.points.push_back(sanitised_sum(x, -spread * l->col(i)));
  return set;
}

// ---- cache -----------------------------------------------------------------------------------

std::optional<FixedLagEntry> FixedLagCache::lookup(std::uint64_t step_count, double lag_seconds,
                                                   std::uint64_t revision) const {
  // A poisoned cache answers as an empty one, so callers recompute instead of failing.
  PoisoningLock lock(mutex_, poisoned_);
  if (poisoned_ || !entry_) return std::nullopt;
  // All three keys must match. The lag is compared by its bits, so 0.0 and −0.0 count as different
  // and a NaN equals an identical NaN; a mismatch costs a recomputation and nothing more.
  if (entry_->step_count != step_count || entry_->revision != revision ||
      std::bit_cast<std::uint64_t>(entry_->lag_seconds) != std::bit_cast<std::uint64_t>(lag_seconds)) {
    return std::nullopt;
  }
  // Returns a copy made under the lock, so a later store or clear does not disturb the caller.
  return entry_;
}

// Const because caching happens inside const queries. Once poisoned, new entries are dropped
// silently.
void FixedLagCache::store(FixedLagEntry entry) const {
  PoisoningLock lock(mutex_, poisoned_);
  if (!poisoned_) entry_ = std::move(entry);
}

// Empties the entry but does not lift the poisoning; a poisoned cache is left as it is.
void FixedLagCache::clear() const {
  PoisoningLock lock(mutex_, poisoned_);
  if (!poisoned_) entry_.reset();
}

bool FixedLagCache::poisoned() const {
  // A plain lock is enough here, as nothing between taking it and reading the flag can throw.
  std::lock_guard<std::mutex> lock(mutex_);
  return poisoned_;
}

// Sets the flag directly, after which lookup misses and store does nothing.
void FixedLagCache::poison() const {
  std::lock_guard<std::mutex> lock(mutex_);
  poisoned_ = true;
}

// ---- construction and the forward run ----------------------------------------------------------

FilterExpected<UnscentedKalmanFilter> UnscentedKalmanFilter::create(std::vector<Observation> observations,
                                                                    const Satellite& a_priori) {
  // The core validates the inputs and its error is passed through; the settings below are applied
  // to the finished core.
  auto core = KalmanFilterCore::create(std::move(observations), a_priori);
  if (!core) return std::unexpected(core.error());
  // A lag above zero is what makes fixed_lag_entry produce a cached entry, so this setting decides
  // which path state_at_epoch and estimate_covariance take.
  core->smoothing_lag = TimeSpan{5, 0};
  core->bounded_escalation = true;
  return UnscentedKalmanFilter{std::move(*core), SigmaPointParameters{}, FixedLagCache{}};
}

// The cache key holds the step count, lag and revision but not these parameters, so earlier
// results have to be invalidated whenever they change.
void UnscentedKalmanFilter::set_sigma_parameters(const SigmaPointParameters& parameters) {
  invalidate_results();
  sigma_parameters = parameters;
}

// The factor is checked before anything is invalidated, so a refused value leaves both the results
// and the covariance as they were.
std::expected<void, Error> UnscentedKalmanFilter::inflate_covariance(double factor) {
  if (!(std::isfinite(factor) && factor > 0.0)) {
    return std::unexpected(
        Error::invalid_argument(fmt::format("factor must be finite and positive; got {}", format_display(factor))));
  }
  invalidate_results();
  core.inflate_covariance(factor);
  return {};
}

// The noise has to be added to an equinoctial covariance. A diagonal model is already in element
// space, while a coupled Cartesian one is converted at the given mean, so its image changes along
// the orbit.
FilterExpected<Eigen::MatrixXd> UnscentedKalmanFilter::step_process_noise(const Eigen::VectorXd& mean,
                                                                          const ModifiedJulianDate& epoch,
                                                                          double dt) const {
  Eigen::MatrixXd q = core.process_noise.get_discrete_q(std::fabs(dt)) * core.process_noise_scale;
  // A zero matrix, as from a zero step, needs no conversion, and returning it here also avoids
  // errors from the conversions below.
  if (!core.process_noise.is_coupled_cartesian() || (q.array() == 0.0).all()) return q;
  auto x_c = equinoctial_vector_to_cartesian(mean, epoch);
  if (!x_c) return std::unexpected(x_c.error());
  // The conversion uses the adjusted reference state, not the mean itself; just the linearisation
  // point moves, and the filter's mean is untouched.
  auto reference = nudged_reference_state(cartesian_state_from_vector(*x_c, epoch));
  if (!reference) return std::unexpected(reference.error());
  // Wrapping in the TEME type tells the conversion which frame the noise is in.
  auto wrapped = CovarianceMatrix::try_new(q, teme_covariance_type());
  if (!wrapped) return filter_error(wrapped.error().to_string());
  auto image = wrapped->to_type(CovarianceType::equinoctial(), *reference);
  if (!image) {
    return filter_error(
        fmt::format("process noise cannot be expressed in equinoctial space: {}", image.error().to_string()));
  }
  return image->matrix();
}

FilterExpected<Eigen::VectorXd> UnscentedKalmanFilter::propagate_filter_state(const Eigen::VectorXd& v,
                                                                              const ModifiedJulianDate& from,
                                                                              const ModifiedJulianDate& to) const {
  // The nv:: qualifier is required: the member of the same name hides the free function, and an
  // unqualified call would look at the member alone.
  return nv::propagate_filter_state(v, from, to, core.a_priori, core.estimate_drag, core.estimate_srp);
}

// Dispatches on the length of the step, which may be negative, as the tests use its absolute
// value. The route taken is either predict_in_place or generate, propagate and then
// predicted_moments.
FilterExpected<PredictedFilterState> UnscentedKalmanFilter::predict(const FilterState& state,
                                                                    const ModifiedJulianDate& target) const {
  auto dt_or = filter_seconds_between(state.epoch, target);
  if (!dt_or) return std::unexpected(dt_or.error());
  const double dt = *dt_or;
  const Eigen::Index n = state.state_vector.size();
  // The noise model, the state vector and the configured parameter set must agree in size; a
  // mismatch is caught here, before Eigen would be asked to add matrices of different shapes.
  if (core.process_noise.dimension() != static_cast<std::size_t>(n) ||
      static_cast<std::size_t>(n) != core.state_dimension()) {
    return filter_error(core.process_noise_dimension_message("default_equinoctial_with_drag"));
  }
  if (std::fabs(dt) < SAME_EPOCH_SECONDS) return predict_in_place(state, target, dt);
  auto sigma = generate_sigma_points(state.state_vector, state.covariance, sigma_parameters);
  if (!sigma) return filter_error(fmt::format("predict at MJD {}: {}", mjd_text(target), sigma.error().message()));
  auto propagated = propagate_sigma_points(*sigma, state, target, dt);
  if (!propagated) return std::unexpected(propagated.error());
  return predicted_moments(*sigma, state.state_vector, *propagated, target, dt);
}

// The state stays put and its epoch becomes the target. Noise for the tiny step is still added, so
// nothing is lost when many observations share nearly one epoch.
FilterExpected<PredictedFilterState> UnscentedKalmanFilter::predict_in_place(const FilterState& state,
                                                                             const ModifiedJulianDate& target,
                                                                             double dt) const {
  const Eigen::VectorXd& x = state.state_vector;
  const Eigen::MatrixXd& p = state.covariance;
  auto q = step_process_noise(x, target, dt);
  if (!q) return std::unexpected(q.error());
  Eigen::MatrixXd p_out = p + *q;
  const Eigen::VectorXd scale = p.diagonal().cwiseAbs() + q->diagonal().cwiseAbs();
  // No sigma points were formed, so there is no rounding allowance and just the relative tolerance
  // applies.
  if (auto ok = certify_predicted(p_out, scale, Eigen::VectorXd::Zero(x.size()), target); !ok) {
    return std::unexpected(ok.error());
  }
  // With an identity transition the covariance between the old and new state is P itself; the
  // smoother needs it as the cross-covariance.
  return PredictedFilterState{x, std::move(p_out), target, p};
}

// Returns the points at the target in the same order as the input. Short steps and steps where a
// point fails both use the shift about a propagated mean; otherwise each point goes through the
// full integrator.
FilterExpected<std::vector<Eigen::VectorXd>> UnscentedKalmanFilter::propagate_sigma_points(
    const SigmaPointSet& sigma, const FilterState& state, const ModifiedJulianDate& target, double dt) const {
  const Eigen::VectorXd& x = state.state_vector;
  const auto count = sigma.points.size();
  const double a0 = x(0);
  // Two-body shear of the longitude: mean motion n = √(μ/a³) changes by −1.5·n/a per km of
  // semi-major axis. At a = 7000 km, n ≈ 1.078e-3 rad/s, so over 60 s a point 1 km higher falls
  // behind by about 1.39e-5 rad.
  const double drift = dt * (-1.5 * std::sqrt(EGM96_MU / (a0 * a0 * a0)) / a0);
  // Carries each point's offset from the old mean over to the new one. Under two-body motion the
  // other elements are constant, so just the longitude offset needs the drift term.
  const auto shift_onto = [&](const Eigen::VectorXd& mean) {
    std::vector<Eigen::VectorXd> shifted;
    shifted.reserve(count);
    for (const auto& chi : sigma.points) {
      Eigen::VectorXd d = chi - x;
      // The longitude offset is wrapped before the drift is added, so a genuine drift is not
      // mistaken for a turn and removed here.
      d(5) = centre_wrap(d(5)) + drift * d(0);
      shifted.push_back(sanitised_sum(mean, d));
    }
    return shifted;
  };
  const auto all_finite = [](const std::vector<Eigen::VectorXd>& points) {
    return std::all_of(points.begin(), points.end(), [](const Eigen::VectorXd& v) { return v.allFinite(); });
  };
  const auto finiteness_error = [&](std::string_view label) {
    return filter_error(fmt::format("{} is non-finite (NaN or infinity) at MJD {}", label, mjd_text(target)));
  };
  const auto mean_failure = [&](const Error& error) {
    return filter_error(
        fmt::format("predict: mean-state propagation failed at MJD {}: {}", mjd_text(target), error.message()));
  };
  std::vector<Eigen::VectorXd> propagated;
  // Over short steps the differences between points are small beside integration error, and the
  // large weights would magnify that error; a common mean with analytic offsets avoids it.
  if (std::fabs(dt) < SIGMA_PROPAGATION_SECONDS) {
    auto mean = propagate_filter_state(x, state.epoch, target);
    if (!mean) return mean_failure(mean.error());
    propagated = shift_onto(*mean);
    // This also catches a non-finite mean, since each shifted point is built on it.
    if (!all_finite(propagated)) return finiteness_error("predict: propagated sigma-point state");
    return propagated;
  }
  // One job per point; a point that fails is not an error of the step but sends the whole set
  // to the two-body shift about the propagated mean.
  auto jobs = parallel::map(count, [&](std::size_t i) -> std::optional<Eigen::VectorXd> {
    auto v = propagate_filter_state(sigma.points[i], state.epoch, target);
    // A non-finite result counts as a failure too, so `complete` below means that every point is
    // usable.
    if (!v || !v->allFinite()) return std::nullopt;
    return std::move(*v);
  });
  // All or nothing: combining integrated points with shifted ones would put the difference between
  // the two models into the covariance, multiplied by the large weights.
  const bool complete = std::all_of(jobs.begin(), jobs.end(), [](const auto& j) { return j.has_value(); });
  if (complete) {
    propagated.reserve(count);
    // Results are taken in index order, so each propagated point still lines up with its weight.
    for (auto& j : jobs) propagated.push_back(std::move(*j));
    return propagated;
  }
  // The fallback needs the mean at the target. If that cannot be propagated either, the prediction
  // fails.
  auto mean = propagate_filter_state(x, state.epoch, target);
  if (!mean) return mean_failure(mean.error());
  if (!mean->allFinite()) return finiteness_error("predict: propagated mean state");
  propagated = shift_onto(*mean);
  if (!all_finite(propagated)) return finiteness_error("predict: two-body STM fallback sigma-point state");
  return propagated;
}

// Recombines the propagated points into a mean, a covariance and the cross-covariance for
// smoothing, adds the process noise and checks the result. Mean and covariance weights differ at
// the centre point and must not be swapped.
FilterExpected<PredictedFilterState> UnscentedKalmanFilter::predicted_moments(
    const SigmaPointSet& sigma, const Eigen::VectorXd& x, const std::vector<Eigen::VectorXd>& propagated,
    const ModifiedJulianDate& target, double dt) const {
  const Eigen::Index n = x.size();
  const auto count = sigma.points.size();
  const auto& wm = sigma.mean_weights;
  const auto& wc = sigma.covariance_weights;
  Eigen::VectorXd x_minus = Eigen::VectorXd::Zero(n);
  // The longitude slot of this sum is meaningless near the wrap and is overwritten below.
  for (std::size_t i = 0; i < count; ++i) x_minus += wm[i] * propagated[i];
  const double l_ref = propagated[0](5);
  double circular = 0.0;
  // Averages offsets from the centre point, which are small, and adds the reference back. With
  // l_ref = 6.28, a point at 0.01 contributes 0.0132, not −6.27.
  for (std::size_t i = 0; i < count; ++i) circular += wm[i] * centre_wrap(propagated[i](5) - l_ref);
  x_minus(5) = wrap_two_pi(l_ref + circular);
  // Done before the deviations are formed, so they are measured from the same mean that is
  // returned.
  normalize_equinoctial_state(x_minus);
  Eigen::MatrixXd p_minus = Eigen::MatrixXd::Zero(n, n);
  Eigen::MatrixXd cross = Eigen::MatrixXd::Zero(n, n);
  Eigen::VectorXd scale = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd rounding = Eigen::VectorXd::Zero(n);
  for (std::size_t i = 0; i < count; ++i) {
    const Eigen::VectorXd delta = element_difference(propagated[i], x_minus);
    const Eigen::VectorXd epsilon = element_difference(sigma.points[i], x);
    p_minus += wc[i] * delta * delta.transpose();
    // The same terms as the diagonal of p_minus but with absolute weights, so it shows how large
    // the cancelling parts were.
    scale += std::fabs(wc[i]) * delta.cwiseProduct(delta);
    // Stored values carry an error proportional to their own size, not to the deviation. A
    // semi-major axis near 7000 km is resolved to about 1e-12 km, which matters once squared
    // deviations are multiplied by weights near 1e5.
    const Eigen::VectorXd stored = ROUNDING_UNIT * (propagated[i].cwiseAbs() + x_minus.cwiseAbs());
    rounding += std::fabs(wc[i]) * (2.0 * delta.cwiseAbs().cwiseProduct(stored) + stored.cwiseProduct(stored));
    // Rows belong to the state before the step and columns to the state after it, the orientation
    // rts_step expects.
    cross += wc[i] * epsilon * delta.transpose();
  }
  rounding *= static_cast<double>(count);
  // Evaluated at the predicted mean, so a Cartesian noise model is converted at the end of the
  // step.
  auto q = step_process_noise(x_minus, target, dt);
  if (!q) return std::unexpected(q.error());
  p_minus += *q;
  // The finiteness checks come before certification, whose comparisons would let NaN through.
  if (auto ok = check_vector_finite("predict: predicted mean state", x_minus, target); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check_matrix_finite("predict: predicted covariance", p_minus, target); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = certify_predicted(p_minus, scale, rounding, target); !ok) return std::unexpected(ok.error());
  return PredictedFilterState{std::move(x_minus), std::move(p_minus), target, std::move(cross)};
}

// Reads the filter's settings but changes nothing; step decides whether the returned record is
// committed. The gate's verdict is reported in the record, not as an error.
FilterExpected<FilterStepResult> UnscentedKalmanFilter::update(const PredictedFilterState& predicted,
                                                               const Observation& observation) const {
  const ModifiedJulianDate& t = predicted.epoch;
  const Eigen::VectorXd& x = predicted.state_vector;
  // New points are drawn from the predicted covariance, so they include the process noise that the
  // propagated points lacked.
  auto sigma = generate_sigma_points(x, predicted.covariance, sigma_parameters);
  if (!sigma) return filter_error(fmt::format("update at MJD {}: {}", mjd_text(t), sigma.error().message()));
  const MeasurementVector measured = measurement_vector(observation);
  const auto m = static_cast<Eigen::Index>(measured.size);
  auto predictions = sigma_point_measurements(sigma->points, observation, t, m);
  if (!predictions) return std::unexpected(predictions.error());
  // The wrapping applies to slot 0, hence the test that a measurement exists at all.
  const bool wrap_ra = m > 0 && carries_right_ascension(observation);
  const Eigen::VectorXd z_hat = measurement_mean(*predictions, sigma->mean_weights, wrap_ra);
  const SigmaDeviations deviations = sigma_deviations(*sigma, x, *predictions, z_hat, wrap_ra);
  auto solved = core.solve_innovation(measured, z_hat, deviations.p_zz, deviations.p_xz.transpose(), wrap_ra);
  // A failed innovation solve is an error of the update; step may turn it into a skipped
  // observation.
  if (!solved) {
    return filter_error(
        fmt::format("update at MJD {}: Cholesky decomposition failed for innovation covariance", mjd_text(t)));
  }

  FilterStepResult record;
  record.observation_id = observation.id;
  record.pre_fit_state = predicted.as_state();
  record.innovation = solved->innovation;
  record.innovation_covariance = solved->innovation_covariance;
  // The recorded gain, innovation covariance and NIS are the unweighted ones, even when the
  // posterior below uses a Huber-weighted gain.
  record.kalman_gain = solved->gain;
  record.innovation_chi_squared = solved->nis;
  record.accepted = solved->accepted;
  if (!solved->accepted) {
    // A rejected observation leaves the state at the prediction, and the record still shows the
    // innovation that caused the rejection.
    record.post_fit_state = predicted.as_state();
    return record;
  }
  const WeightedGain weighted = huber_weighted_gain(core.robust_huber_threshold, *solved, deviations.p_xz);
  auto p_plus = posterior_covariance(*sigma, predicted, *predictions, z_hat, deviations, weighted);
  if (!p_plus) return std::unexpected(p_plus.error());
  // The state correction uses the same weighted gain as the covariance. sanitised_sum is used
  // here, as for the sigma points, so the corrected elements stay within their conventions.
  record.post_fit_state = FilterState{sanitised_sum(x, weighted.gain * solved->innovation), std::move(*p_plus), t};
  return record;
}

// Advances the filter by one observation: choose a start state, predict, update, then hand the
// record to the core. Until after_step nothing in the filter is changed by the code here, so an
// error return leaves the last estimate in place.
FilterExpected<bool> UnscentedKalmanFilter::step(const Observation& observation) {
  const ModifiedJulianDate& t = observation.epoch();
  if (auto layout = core.check_estimate_layout(); !layout) return std::unexpected(layout.error());
  FilterState start;
  if (core.estimate) {
    start = *core.estimate;
  } else {
    // The first observation has no estimate to start from, so the a-priori state is predicted to
    // its epoch. The prediction below then covers a zero step, adds no noise and records P as the
    // cross-covariance, which gives this step the same record layout as later ones.
    auto seed = core.seed_state(false);
    if (!seed) return std::unexpected(seed.error());
    auto seeded = predict(*seed, t);
    if (!seeded) return std::unexpected(seeded.error());
    start = seeded->as_state();
  }
  auto predicted = predict(start, t);
  if (!predicted) return std::unexpected(predicted.error());
  auto record = update(*predicted, observation);
  if (!record) {
    // Tolerance covers the update alone; a failed prediction is returned as an error whatever this
    // flag says. A skipped step keeps the prediction as its state along with the error message.
    if (!core.skip_failed_updates) return std::unexpected(record.error());
    record = skipped_filter_step(observation.id, predicted->as_state(), record.error().message());
  }
  // update does not know how the prediction was made, so the cross-covariance is attached here;
  // without it rts_smooth could not form its gain.
  record->cross_covariance = predicted->cross_covariance;
  // A step asked to stop (Ctrl-C during a long prediction) commits nothing.
  if (parallel::stop_requested()) return filter_error(PropagationError::interrupted().to_string());
  return core.after_step(observation, std::move(*record));
}

FilterExpected<bool> UnscentedKalmanFilter::process_observation(const Observation& observation) {
  // Invalidated before the check, so even a refused observation drops earlier cached results.
  invalidate_results();
  if (auto finite = check_observation_finite(observation); !finite) return std::unexpected(finite.error());
  // The core supplies the observation to the callback as TEME, which is what step works with.
  return core.process_appended(observation, [this](const Observation& teme) { return step(teme); });
}

// Runs the same step function over the core's observations, so a batch solve and appended
// observations follow one path through predict and update.
FilterExpected<FilterResult> UnscentedKalmanFilter::solve() {
  invalidate_results();
  return core.run([this](const Observation& observation) { return step(observation); });
}

// ---- smoothing ---------------------------------------------------------------------------------

FilterExpected<std::vector<FilterState>> UnscentedKalmanFilter::rts_smooth() const {
  // The backward pass reads the stored pre-fit and post-fit states and the cross-covariances; the
  // filter itself is not altered, and the result has one state per step.
  const auto& steps = core.steps;
  if (steps.empty()) return filter_error("cannot smooth: the filter has processed no observations");
  std::vector<FilterState> smoothed(steps.size());
  // The last step has no later data, so its smoothed state is the forward posterior, and the
  // recursion starts from it.
  smoothed.back() = steps.back().post_fit_state;
  // k is unsigned, so the loop stops at k = 0 before it could wrap. A single step skips the loop
  // altogether.
  for (std::size_t k = steps.size() - 1; k >= 1; --k) {
    auto before = rts_step(smoothed[k], steps[k], steps[k - 1]);
    if (!before) return filter_error("singular predicted covariance in RTS smoother");
    smoothed[k - 1] = std::move(*before);
  }
  return smoothed;
}

FilterExpected<std::optional<FixedLagEntry>> UnscentedKalmanFilter::fixed_lag_entry() const {
  const double lag = core.smoothing_lag.in_seconds();
  // A zero, negative or NaN lag yields an empty optional, not an error; callers then use the
  // current estimate directly.
  if (!(lag > 0.0)) return std::optional<FixedLagEntry>{};
  const auto& steps = core.steps;
  // The step count and revision in the key make an entry miss once the filter has moved on.
  if (auto cached = cache.lookup(steps.size(), lag, core.revision)) return cached;
  if (steps.empty() || !core.estimate) return std::optional<FixedLagEntry>{};
  // Smoothed over any window that ends at the latest observation, the state at that epoch is
  // the forward posterior itself: the backward pass refines only the earlier epochs. Smoothing
  // back to the window's start and predicting across the window again would discard every
  // observation inside it (8-50 times worse than the filter's own state on a short arc).
  FilterState state = *core.estimate;
  // Converted before anything is stored, so a failure is returned to the caller and not cached.
  auto estimate = estimate_from_state(state);
  if (!estimate) return std::unexpected(estimate.error());
  FixedLagEntry entry{std::move(*estimate), std::move(state), steps.size(), lag, core.revision};
  // Stores a copy, since the entry itself is moved into the return value on the next line.
  cache.store(entry);
  return std::optional<FixedLagEntry>(std::move(entry));
}

// Prefers the cached entry and falls back to converting the current estimate. The error about an
// unrun filter appears when neither exists.
FilterExpected<Satellite> UnscentedKalmanFilter::state_at_epoch() const {
  auto entry = fixed_lag_entry();
  if (!entry) return std::unexpected(entry.error());
  if (*entry) return std::move((*entry)->estimate);
  if (!core.estimate) return filter_error("filter has not been run");
  return estimate_from_state(*core.estimate);
}

FilterExpected<Eigen::MatrixXd> UnscentedKalmanFilter::estimate_covariance() const {
  auto entry = fixed_lag_entry();
  if (!entry) return std::unexpected(entry.error());
  // Taken from the same entry as state_at_epoch, so the state and covariance a caller sees belong
  // together.
  if (*entry) return symmetrize_matrix((*entry)->state.covariance);
  if (!core.estimate) return filter_error("filter has not been run");
  return symmetrize_matrix(core.estimate->covariance);
}

FilterExpected<CovarianceMatrix> UnscentedKalmanFilter::covariance() const {
  auto p = estimate_covariance();
  if (!p) return std::unexpected(p.error());
  // Labelled equinoctial because that is the space the filter works in; this matrix is not rotated
  // to TEME, unlike the covariance attached to the satellite in estimate_from_state.
  auto record = CovarianceMatrix::try_new(std::move(*p), CovarianceType::equinoctial());
  if (!record) return filter_error(record.error().to_string());
  return std::move(*record);
}

// Turns a filter state into a satellite: elements to Cartesian, then the a-priori satellite's
// properties with the estimated drag and SRP values, then the covariance in TEME.
FilterExpected<Satellite> UnscentedKalmanFilter::estimate_from_state(const FilterState& state) const {
  auto x_c = equinoctial_vector_to_cartesian(state.state_vector, state.epoch);
  if (!x_c) return std::unexpected(x_c.error());
  auto satellite = satellite_from_state_vector(*x_c, state.epoch, core.a_priori, core.estimate_drag, core.estimate_srp);
  if (!satellite) return std::unexpected(satellite.error());
  // The covariance conversion is linearised at this same state, so the satellite's state and
  // covariance refer to one point and epoch.
  const CartesianState reference = cartesian_state_from_vector(*x_c, state.epoch);
  if (auto set = set_teme_covariance(*satellite, state.covariance, reference); !set)
    return std::unexpected(set.error());
  return std::move(*satellite);
}

std::vector<ObservationResidual> UnscentedKalmanFilter::residuals() const {
  // Gives an empty list both for an unrun filter and for an estimate that does not convert; a
  // caller cannot tell the two apart from the result.
  if (!core.estimate) return {};
  auto satellite = estimate_from_state(*core.estimate);
  if (!satellite) return {};
  return residuals_along(*satellite, core.observations);
}

FilterExpected<std::vector<ObservationResidual>> UnscentedKalmanFilter::smoothed_residuals() const {
  auto smoothed = rts_smooth();
  if (!smoothed) return std::unexpected(smoothed.error());
  // Residuals pair state i with observation i, so unequal counts would compare against the wrong
  // data or read past the end.
  if (smoothed->size() != core.observations.size()) {
    return filter_error(fmt::format("smoothed-state count {} does not match observation count {}", smoothed->size(),
                                    core.observations.size()));
  }
  // The items do not depend on one another, so they can run on the pool; the smoothing itself is
  // sequential and finished by now.
  return parallel::try_map(smoothed->size(), [&](std::size_t i) -> FilterExpected<ObservationResidual> {
    const FilterState& s = (*smoothed)[i];
    auto x_c = equinoctial_vector_to_cartesian(s.state_vector, s.epoch);
    if (!x_c) return std::unexpected(x_c.error());
    return residual_against_state(core.observations[i], cartesian_state_from_vector(*x_c, s.epoch));
  });
}

// Converts the smoothed states in time order of the steps. The first state that does not convert
// ends the call, and no partial list is returned.
FilterExpected<std::vector<Satellite>> UnscentedKalmanFilter::smooth() const {
  auto smoothed = rts_smooth();
  if (!smoothed) return std::unexpected(smoothed.error());
  std::vector<Satellite> out;
  out.reserve(smoothed->size());
  for (const auto& s : *smoothed) {
    auto satellite = estimate_from_state(s);
    if (!satellite) return std::unexpected(satellite.error());
    out.push_back(std::move(*satellite));
  }
  return out;
}

UnscentedKalmanFilter UnscentedKalmanFilter::with_a_priori_observations(std::vector<Observation> observations) const {
  // Works on a copy with an empty cache, so the original filter and its results stay untouched.
  UnscentedKalmanFilter copy{core, sigma_parameters, FixedLagCache{}};
  const TimeSpan lag = core.smoothing_lag;
  // Without a positive lag or an a-priori epoch there is no window to fill, and the copy is
  // returned as it stands.
  if (!(lag.in_seconds() > 0.0) || !copy.core.a_priori.cartesian_state) return copy;
  const ModifiedJulianDate seed = copy.core.a_priori.cartesian_state->epoch;
  const ModifiedJulianDate window_start = seed - lag;
  std::vector<Observation> kept;
  for (auto& o : observations) {
    // Both ends are inclusive. An observation exactly at the seed epoch or exactly one lag before
    // it is kept; later or older ones are dropped.
    if (window_start <= o.epoch() && o.epoch() <= seed) kept.push_back(std::move(o));
  }
  // The filter is fed in time order, and observations with equal epochs keep the order they were
  // given in.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Observation& a, const Observation& b) { return a.epoch() < b.epoch(); });
  // The outcome of each observation is ignored, so one that is rejected or fails does not keep the
  // following ones from being processed.
  for (const auto& o : kept) (void)copy.process_observation(o);
  return copy;
}

}  // namespace nv
