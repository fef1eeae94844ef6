// Gregory-Loredo binned-phase periodogram: at each trial period the folded light curve is
// modelled as a step function of phase with m = 2 to 12 equal bins, the bin levels and the noise
// level integrated out; the marginal likelihoods, averaged over m, are compared with that of a
// constant brightness.
#pragma once

#include <span>
#include <vector>

#include "bodies/photometry/periodicity/period_grid.hpp"

namespace nv::photometry {

inline constexpr int GREGORY_LOREDO_MIN_BINS = 2;
inline constexpr int GREGORY_LOREDO_MAX_BINS = 12;
// Fewer light-curve points than this leave the periodogram undecided (log odds 0).
inline constexpr std::size_t GREGORY_LOREDO_MIN_POINTS = 14;
// ln 1e-300: the logarithm used for a vanishing sum, and the score of a degenerate binning.
inline constexpr double LOG_FLOOR = -690.7755278982137;

// lnΓ(x) by the Lanczos approximation (g = 7, nine coefficients), reflected below 0.5.
double log_gamma(double x);

// lnΓ(k/2) for k = 0 .. n-1, then lnΓ(n/2) at index n.
std::vector<double> half_integer_log_gamma_table(std::size_t n);

// Log odds of `period` against the constant-brightness model whose log likelihood is
// `baseline`, less the look-elsewhere penalty `log_trials` (ln of the number of trial periods).
double gregory_loredo_log_odds(std::span<const double> times, std::span<const double> magnitudes, double period,
                               std::span<const double> log_gamma_table, double baseline, double log_trials);

// The binned-phase verdict over the trial-period grid, `log_odds` always present.
AttitudeCharacterization gregory_loredo_characterization(std::span<const double> times,
                                                         std::span<const double> magnitudes, double span_seconds,
                                                         double min_period, double max_period,
                                                         double max_fractional_error, double log_odds_threshold);

}  // namespace nv::photometry
