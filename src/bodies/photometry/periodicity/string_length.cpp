/*
 * Finds a rotation period by folding the light curve at each period of the shared grid and
 * measuring the closed path through the phase-ordered points. The shortest path is accepted if it
 * beats, by the required ratio, a path through the same magnitudes in shuffled order, which shows
 * the length expected without periodicity.
 */
#include "bodies/photometry/periodicity/string_length.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "parallel/pool.hpp"

namespace nv::photometry {
namespace {

double segment(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

}  // namespace

double string_length_of_fold(std::span<const double> times, std::span<const double> magnitudes, double period) {
  const std::size_t n = std::min(times.size(), magnitudes.size());
  if (n <= 1) return 0.0;
  std::vector<std::pair<double, double>> folded(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Subtracting the floor, not truncating, keeps the phase from going negative: −0.25 cycles
    // becomes 0.75.
    const double cycles = times[i] / period;
    folded[i] = {cycles - std::floor(cycles), magnitudes[i]};
  }
  std::sort(folded.begin(), folded.end(),
            [](const auto& a, const auto& b) { return std::strong_order(a.first, b.first) < 0; });
  double length = 0.0;
  for (std::size_t k = 1; k < n; ++k) {
    length += segment(folded[k].first - folded[k - 1].first, folded[k].second - folded[k - 1].second);
  }
  // Adding one cycle closes the string across the phase wrap: phases 0.1 and 0.9 are 0.2 apart
  // here, not 0.8.
  length += segment(folded[0].first + 1.0 - folded[n - 1].first, folded[0].second - folded[n - 1].second);
  return length;
}

AttitudeCharacterization string_length_characterization(std::span<const double> times,
                                                        std::span<const double> magnitudes, double span_seconds,
                                                        double min_period, double max_period,
                                                        double max_fractional_error, double threshold_odds_ratio) {
  AttitudeCharacterization stable;
  const std::size_t n = magnitudes.size();
  if (n <= 1) return stable;
  std::vector<double> shuffled(magnitudes.begin(), magnitudes.end());
  fisher_yates_shuffle(shuffled, STRING_LENGTH_SHUFFLE_STATE);
  // Even phase steps make the baseline cover one full cycle, as a folded string does, so the two
  // lengths are comparable.
  const double spacing = 1.0 / static_cast<double>(n);
  double baseline = 0.0;
  for (std::size_t k = 1; k < n; ++k) baseline += segment(spacing, shuffled[k] - shuffled[k - 1]);
  baseline += segment(spacing, shuffled[0] - shuffled[n - 1]);
  // With a positive spacing the sum is positive for finite magnitudes, so this stops a NaN
  // baseline.
  if (!(baseline > 0.0)) return stable;

  const std::vector<double> grid = period_search_grid(min_period, max_period, max_fractional_error, span_seconds);
  const std::vector<double> lengths =
      parallel::map(grid.size(), [&](std::size_t i) { return string_length_of_fold(times, magnitudes, grid[i]); });
  double best = std::numeric_limits<double>::max();
  std::optional<std::size_t> best_index;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // NaN lengths fail this test, and on a tie the earlier, shorter period stays because the grid
    // increases.
    if (lengths[i] < best) {
      best = lengths[i];
      best_index = i;
    }
  }
  // With a ratio of 2 and a baseline of 12, the best string must be shorter than 6. An empty grid
  // leaves no index and counts as stable.
  if (!best_index || !(best < (1.0 / threshold_odds_ratio) * baseline)) return stable;
  return {grid[*best_index], std::nullopt, false};
}

}  // namespace nv::photometry
