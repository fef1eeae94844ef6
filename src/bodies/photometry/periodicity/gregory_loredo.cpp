/*
 * Scores trial periods for a light curve and picks the best one. The characterization entry point
 * first builds what all trials share: a table of lnΓ at half-integers, the log likelihood of a
 * constant brightness, and the penalty for the grid size. Each grid period is then folded, binned
 * and scored in parallel against those read-only values, and the scores are scanned for the
 * maximum. The table must be built for at least as many points as the light curve holds, since
 * degrees of freedom index it directly.
 */
#include "bodies/photometry/periodicity/gregory_loredo.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "parallel/pool.hpp"

namespace nv::photometry {
namespace {

// These coefficients are tied to the 7.5 in log_gamma, which is g + 0.5, so neither can change
// alone.
constexpr std::array<double, 9> LANCZOS = {0.9999999999998099,   676.5203681218851,    -1259.1392167224028,
                                           771.3234287776531,    -176.6150291621406,   12.507343278686905,
                                           -0.13857109526572012, 9.984369578019572e-6, 1.5056327351493116e-7};
constexpr double HALF_LOG_TWO_PI = 0.9189385332046727;
// ln(1/11): the prior of each of the eleven bin counts.
constexpr double LOG_MODEL_PRIOR = -2.3978952727983707;

double floored_log(double x) { return x <= 0.0 ? LOG_FLOOR : std::log(x); }

// ln L_m of the step-function model with m bins.
double binned_log_likelihood(std::span<const double> magnitudes, std::span<const int> phase_bins_of_m, int m,
                             std::span<const double> log_gamma_table) {
  // Sized for the largest m, so no heap allocation is needed; the bin indices are not checked here
  // and must lie in 0 .. m-1.
  std::array<double, GREGORY_LOREDO_MAX_BINS> count{};
  std::array<double, GREGORY_LOREDO_MAX_BINS> sum{};
  const std::size_t n = magnitudes.size();
  for (std::size_t i = 0; i < n; ++i) {
    count[phase_bins_of_m[i]] += 1.0;
    sum[phase_bins_of_m[i]] += magnitudes[i];
  }
  std::array<double, GREGORY_LOREDO_MAX_BINS> mean{};
  for (int k = 0; k < m; ++k) mean[k] = count[k] >= 2.0 ? sum[k] / count[k] : 0.0;
  double within = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const int k = phase_bins_of_m[i];
    if (count[k] >= 2.0) {
      const double d = magnitudes[i] - mean[k];
      within += d * d;
    }
  }
  int filled = 0;
  double log_counts = 0.0;
  for (int k = 0; k < m; ++k) {
    if (count[k] >= 2.0) {
      ++filled;
      log_counts += std::log(count[k]);
    }
  }
  // Each filled bin holds at least two points, so this cannot wrap below zero. With 20 points and
  // 4 filled bins, dof is 16 and table[16] supplies lnΓ(8).
  const std::size_t dof = n - static_cast<std::size_t>(filled);
  if (filled < 2 || dof < 1) return LOG_FLOOR;
  return -0.5 * log_counts - 0.5 * static_cast<double>(dof) * floored_log(within) + log_gamma_table[dof];
}

}  // namespace

double log_gamma(double x) {
  // Reflection uses Γ(x)Γ(1-x) = π/sin(πx); 1-x exceeds 0.5, so the recursion goes one level deep.
  if (x < 0.5) return std::log(std::numbers::pi / std::sin(std::numbers::pi * x)) - log_gamma(1.0 - x);
  const double y = x - 1.0;
  const double a = y + 7.5;
  double series = LANCZOS[0];
  for (int k = 1; k <= 8; ++k) series += LANCZOS[k] / (y + k);
  return (y + 0.5) * std::log(a) + HALF_LOG_TWO_PI - a + std::log(series);
}

std::vector<double> half_integer_log_gamma_table(std::size_t n) {
  std::vector<double> table(n + 1);
  // Entry 0 is the pole of Γ and comes out infinite; the dof < 1 test keeps the likelihood from
  // reading it.
  for (std::size_t k = 0; k <= n; ++k) table[k] = log_gamma(0.5 * static_cast<double>(k));
  return table;
}

double gregory_loredo_log_odds(std::span<const double> times, std::span<const double> magnitudes, double period,
                               std::span<const double> log_gamma_table, double baseline, double log_trials) {
  const std::size_t n = magnitudes.size();
  std::vector<double> phase(n);
  for (std::size_t i = 0; i < n; ++i) {
    // fmod keeps the sign of the time, so negative times need the shift below: time -3 with period
    // 10 gives -0.3, then phase 0.7.
    double p = std::fmod(times[i], period) / period;
    if (p < 0.0) p += 1.0;
    phase[i] = p;
  }
  std::vector<int> bins(n);
  std::array<double, GREGORY_LOREDO_MAX_BINS - GREGORY_LOREDO_MIN_BINS + 1> log_l{};
  for (int m = GREGORY_LOREDO_MIN_BINS; m <= GREGORY_LOREDO_MAX_BINS; ++m) {
    for (std::size_t i = 0; i < n; ++i) {
      // Phase 0.7 with m = 12 gives 8.4, hence bin 8. A tiny negative phase can round to exactly 1
      // after the shift, and the clamp then keeps it in the last bin.
      const double scaled = std::floor(phase[i] * m);
      // A NaN phase falls in the first bin.
      bins[i] = std::isnan(scaled) ? 0 : static_cast<int>(std::clamp(scaled, 0.0, static_cast<double>(m - 1)));
    }
    log_l[m - GREGORY_LOREDO_MIN_BINS] = binned_log_likelihood(magnitudes, bins, m, log_gamma_table);
  }
  double peak = -std::numeric_limits<double>::infinity();
  for (double v : log_l) {
    if (v > peak) peak = v;
  }
  double lse = peak;
  if (std::isfinite(peak)) {
    double total = 0.0;
    // Scaling by the peak keeps exp from underflowing: two values of -1000 sum to 2 here, giving
    // -1000 + ln 2.
    for (double v : log_l) total += std::exp(v - peak);
    lse = peak + std::log(total);
  }
  return lse + LOG_MODEL_PRIOR - baseline - log_trials;
}

AttitudeCharacterization gregory_loredo_characterization(std::span<const double> times,
                                                         std::span<const double> magnitudes, double span_seconds,
                                                         double min_period, double max_period,
                                                         double max_fractional_error, double log_odds_threshold) {
  const std::size_t n = magnitudes.size();
  if (n < GREGORY_LOREDO_MIN_POINTS) return {std::nullopt, 0.0, true};
  double mean = 0.0;
  for (double m : magnitudes) mean += m;
  mean /= static_cast<double>(n);
  double scatter = 0.0;
  for (double m : magnitudes) scatter += (m - mean) * (m - mean);
  const std::vector<double> table = half_integer_log_gamma_table(n);
  const double half_dof = 0.5 * static_cast<double>(n - 1);
  // Same form as the binned likelihood, with one bin holding all n points and n-1 degrees of
  // freedom.
  const double baseline =
      -0.5 * std::log(static_cast<double>(n)) - half_dof * floored_log(scatter) + log_gamma(half_dof);

  const std::vector<double> grid = period_search_grid(min_period, max_period, max_fractional_error, span_seconds);
  // An empty grid counts as one trial, which keeps the logarithm finite.
  const double log_trials = std::log(static_cast<double>(std::max<std::size_t>(grid.size(), 1)));
  const std::vector<double> odds = parallel::map(grid.size(), [&](std::size_t i) {
    return gregory_loredo_log_odds(times, magnitudes, grid[i], table, baseline, log_trials);
  });
  double best = -std::numeric_limits<double>::infinity();
  std::size_t best_index = 0;
  for (std::size_t i = 0; i < odds.size(); ++i) {
    // The strict comparison keeps the earliest of equal scores and passes over NaN.
    if (odds[i] > best) {
      best = odds[i];
      best_index = i;
    }
  }
  const bool detected = log_odds_threshold < best && best != -std::numeric_limits<double>::infinity();
  if (!detected) return {std::nullopt, best, true};
  return {grid[best_index], best, false};
}

}  // namespace nv::photometry
