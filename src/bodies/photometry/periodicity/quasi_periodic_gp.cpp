/*
 * Searches a light curve for a rotation period by comparing a quasi-periodic Gaussian process with
 * a white-noise model of the same magnitudes. The entry point thins long curves, derives variances
 * and a length scale from the data, and builds one model whose lag and envelope matrices are
 * reused for each trial period. A logarithmic scan picks peaks, a finer grid is scored around
 * them, and both sets compete together after a penalty for the number of trials. Parallel
 * evaluations read the model concurrently, so it must be complete before the first scan and stay
 * unchanged.
 */
#include "bodies/photometry/periodicity/quasi_periodic_gp.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numbers>

#include "parallel/pool.hpp"

namespace nv::photometry {
namespace {

constexpr double LOG_TWO_PI = 1.8378770664093453;
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

AttitudeCharacterization undecided(double log_odds) { return {std::nullopt, log_odds, true}; }

// Gives a total order even for NaN periods, which a plain < would not provide to the sort.
bool by_period(const std::pair<double, double>& a, const std::pair<double, double>& b) {
  return std::strong_order(a.first, b.first) < 0;
}

}  // namespace

double quasi_periodic_gp_log_likelihood(const QuasiPeriodicGpModel& model, double period) {
  const Eigen::Index n = model.centred.size();
  const double inverse_scale_sq = 1.0 / (model.harmonic_scale * model.harmonic_scale);
  Eigen::MatrixXd k(n, n);
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = j; i < n; ++i) {
      // The envelope already holds the signal variance and the decay, so a trial period changes
      // just this sine factor: it is 1 at lags of whole periods and smallest half a period away.
      const double s = std::sin(std::numbers::pi * model.lags(i, j) / period);
      k(i, j) = model.envelope(i, j) * std::exp(-2.0 * s * s * inverse_scale_sq);
    }
    k(j, j) += model.jitter;
  }
  // Only the lower triangle is read by the factorisation; mirror it for completeness.
  k.triangularView<Eigen::StrictlyUpper>() = k.transpose();
  const Eigen::LLT<Eigen::MatrixXd> factor(k);
  if (factor.info() != Eigen::Success) return NEG_INF;
  const Eigen::VectorXd alpha = factor.solve(model.centred);
  // With K = L·Lᵀ, the logs of L's diagonal sum to half of log det K, which avoids forming a
  // determinant that could overflow or underflow.
  const double log_det_half = factor.matrixLLT().diagonal().array().log().sum();
  const double lml = -0.5 * model.centred.dot(alpha) - log_det_half - 0.5 * static_cast<double>(n) * LOG_TWO_PI;
  return lml - model.baseline;
}

std::vector<std::pair<double, double>> evaluate_quasi_periodic_gp_periods(const QuasiPeriodicGpModel& model,
                                                                          std::span<const double> periods) {
  return parallel::map(periods.size(), [&](std::size_t i) {
    // After a stop request the remaining periods get −∞ without a factorisation, so the result
    // keeps its length and order and these entries cannot win the search.
    if (parallel::stop_requested()) return std::pair{periods[i], NEG_INF};
    return std::pair{periods[i], quasi_periodic_gp_log_likelihood(model, periods[i])};
  });
}

std::vector<double> refinement_periods(std::span<const double> peaks, double min_period, double max_period,
                                       double max_fractional_error, double span_seconds, std::size_t per_peak) {
  std::vector<double> out;
  if (per_peak == 0) return out;
  const double span = std::max(span_seconds, 1.0);
  for (const double c : peaks) {
    // fmax/fmin ignore a NaN operand.
    const double lo = std::fmax(0.95 * c, min_period);
    const double hi = std::fmin(1.05 * c, max_period);
    if (!(hi > lo)) continue;
    std::vector<double> walk;
    double p = lo;
    while (walk.size() < per_peak) {
      walk.push_back(p);
      const double step = max_fractional_error * p / std::max(span / p, 1.0);
      p += step;
      if (!(step > 0.0) || !(p <= hi)) break;
    }
    // Each peak that is not skipped thus adds exactly per_peak periods. For a peak at 100 s with
    // span 1000 s and error 0.01, the walk from 95 to 105 s takes about 100 steps, so a per_peak
    // of 160 replaces it with 160 even ones.
    if (walk.size() < per_peak) {
      walk.clear();
      // A single period gives just lo, and the divisor of 1 avoids 0/0; two give lo and hi.
      const double divisor = per_peak <= 2 ? 1.0 : static_cast<double>(per_peak - 1);
      for (std::size_t j = 0; j < per_peak; ++j) walk.push_back(lo + static_cast<double>(j) * (hi - lo) / divisor);
    }
    out.insert(out.end(), walk.begin(), walk.end());
  }
  return out;
}

AttitudeCharacterization quasi_periodic_gp_characterization(std::span<const double> all_times,
                                                            std::span<const double> all_magnitudes, double span_seconds,
                                                            double min_period, double max_period,
                                                            double max_fractional_error, double log_odds_threshold) {
  // Subsample a long curve with a fixed shuffle, keeping time order.
  std::vector<double> times(all_times.begin(), all_times.end());
  std::vector<double> magnitudes(all_magnitudes.begin(), all_magnitudes.end());
  if (magnitudes.size() > GP_SUBSAMPLE_LIMIT) {
    std::vector<std::size_t> order(magnitudes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    fisher_yates_shuffle(order, GP_SUBSAMPLE_STATE);
    order.resize(GP_SUBSAMPLE_LIMIT);
    // The shuffle decides which points stay, but the noise estimate needs neighbours in time and
    // the span needs the first and last epochs, so time order is restored.
    std::sort(order.begin(), order.end());
    times.clear();
    magnitudes.clear();
    for (const std::size_t i : order) {
      times.push_back(all_times[i]);
      magnitudes.push_back(all_magnitudes[i]);
    }
  }
  const std::size_t n = magnitudes.size();

  double mean = 0.0;
  for (double m : magnitudes) mean += m;
  if (n > 0) mean /= static_cast<double>(n);
  double sum_sq = 0.0;
  for (double m : magnitudes) sum_sq += (m - mean) * (m - mean);
  const double variance = n <= 1 ? 1.0 : std::max(sum_sq / static_cast<double>(n - 1), 1e-12);
  const double span = n < 2 ? 1.0 : std::max(times.back() - times.front(), 1.0);
  double noise = 1e-12;
  if (n >= 2) {
    // For white noise, half the squared difference of neighbours averages to the noise variance,
    // while slow brightness changes nearly cancel. The median keeps a few jumps from inflating it:
    // 1.0, 1.2, 1.1 give 0.02 and 0.005, and index (3 − 2) / 2 = 0 picks the lower, 0.005.
    std::vector<double> half_sq(n - 1);
    for (std::size_t k = 0; k + 1 < n; ++k) {
      const double d = magnitudes[k + 1] - magnitudes[k];
      half_sq[k] = 0.5 * d * d;
    }
    std::sort(half_sq.begin(), half_sq.end());
    noise = half_sq[(n - 2) / 2];
  }
  // The clamps below need lo <= hi and no NaN: a min_period beyond the span or NaN magnitudes
  // leave no defined model, and are answered like an empty scan.
  if (!(min_period <= span) || std::isnan(variance) || std::isnan(noise)) return undecided(NEG_INF);
  const double noise_variance = std::clamp(noise, 1e-12, variance);
  const double length_scale = std::clamp(3.0 * max_period, min_period, span);
  // The floor keeps the signal variance positive when the noise estimate takes up the whole
  // variance.
  const double signal_variance = std::max(variance - noise_variance, 1e-6 * variance);
  // This test follows the one for an undefined model, so a short curve whose min_period exceeds
  // its span reports −∞ rather than 0.
  if (n < GP_MIN_POINTS) return undecided(0.0);

  QuasiPeriodicGpModel model;
  const auto size = static_cast<Eigen::Index>(n);
  model.lags.resize(size, size);
  model.envelope.resize(size, size);
  for (Eigen::Index j = 0; j < size; ++j) {
    for (Eigen::Index i = 0; i < size; ++i) {
      const double tau = times[i] - times[j];
      model.lags(i, j) = tau;
      model.envelope(i, j) = signal_variance * std::exp(-tau * tau / (2.0 * length_scale * length_scale));
    }
  }
  model.centred.resize(size);
  for (std::size_t i = 0; i < n; ++i) model.centred[static_cast<Eigen::Index>(i)] = magnitudes[i] - mean;
  // Added to the diagonal, this also keeps the covariance numerically positive definite when the
  // noise is tiny, as nearly equal epochs give nearly equal rows.
  model.jitter = noise_variance + 1e-8 * std::max(signal_variance, 1e-12);
  const double y_sq = model.centred.squaredNorm();
  const double v = std::max(y_sq / static_cast<double>(n - 1), 1e-12);
  // Log likelihood of independent Gaussian noise with variance v. It does not depend on the
  // period, so it is computed once and subtracted from each score.
  model.baseline = -0.5 * y_sq / v - 0.5 * static_cast<double>(n) * std::log(2.0 * std::numbers::pi * v);

  std::vector<double> coarse;
  // An unusable period range leaves the scan empty; the steps below then pass through empty lists
  // and end undecided with −∞.
  if (min_period > 0.0 && min_period < max_period) {
    const double lo = std::log(min_period);
    const double step = (std::log(max_period) - lo) / static_cast<double>(GP_COARSE_PERIODS - 1);
    for (std::size_t k = 0; k < GP_COARSE_PERIODS; ++k) coarse.push_back(std::exp(lo + static_cast<double>(k) * step));
  }
  std::vector<std::pair<double, double>> scored = evaluate_quasi_periodic_gp_periods(model, coarse);

  std::vector<std::pair<double, double>> peaks;
  const std::size_t c = scored.size();
  for (std::size_t k = 1; k + 1 < c; ++k) {
    if (scored[k].second > scored[k - 1].second && scored[k].second > scored[k + 1].second) peaks.push_back(scored[k]);
  }
  if (c >= 2 && scored[0].second > scored[1].second) peaks.push_back(scored[0]);
  if (c >= 2 && scored[c - 1].second > scored[c - 2].second) peaks.push_back(scored[c - 1]);
  // A scan without a strict maximum, such as one where all scores are −∞, offers every coarse
  // period as a candidate, and the cut below keeps the first few.
  if (peaks.empty()) peaks = scored;
  std::stable_sort(peaks.begin(), peaks.end(),
                   [](const auto& a, const auto& b) { return std::strong_order(a.second, b.second) > 0; });
  if (peaks.size() > GP_MAX_PEAKS) peaks.resize(GP_MAX_PEAKS);
  std::vector<double> peak_periods;
  for (const auto& peak : peaks) peak_periods.push_back(peak.first);
  // The budget is shared, so fewer peaks get finer grids: five peaks receive 160 periods each,
  // three receive 266.
  const std::size_t per_peak = peaks.empty() ? 0 : GP_REFINEMENT_BUDGET / peaks.size();
  const std::vector<double> refined =
      refinement_periods(peak_periods, min_period, max_period, max_fractional_error, span_seconds, per_peak);
  const std::vector<std::pair<double, double>> refined_scores = evaluate_quasi_periodic_gp_periods(model, refined);
  scored.insert(scored.end(), refined_scores.begin(), refined_scores.end());
  // Ascending periods and the strict comparison below settle equal scores in favour of the shorter
  // period.
  std::stable_sort(scored.begin(), scored.end(), by_period);
  // Spreads the prior evenly over all trials, coarse and refined, so a longer search needs
  // stronger evidence: 1000 periods cost ln 1000 ≈ 6.9 nats. The floor of 1 avoids log(0) after an
  // empty scan.
  const double penalty = std::log(static_cast<double>(std::max<std::size_t>(scored.size(), 1)));

  double best = NEG_INF;
  double best_period = 0.0;
  for (auto& [period, score] : scored) {
    score -= penalty;
    if (score > best) {
      best = score;
      best_period = period;
    }
  }
  const bool detected = log_odds_threshold < best && best != NEG_INF;
  if (!detected) return undecided(best);
  return {best_period, best, false};
}

}  // namespace nv::photometry
