// What the three attitude-stability periodograms share: their result record, the trial-period
// grid of the phase-folding methods and the fixed Fisher-Yates shuffle that keeps their
// randomised steps reproducible.
//
// A light curve is two lists of equal length: times [s] since the first kept observation and
// normalised visual magnitudes [mag], in epoch order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nv::photometry {

// The verdict of one periodogram: the detected rotation period, the log Bayes factor of the
// Bayesian methods, and whether the light curve looks rotationally stable (nothing detected).
struct AttitudeCharacterization {
  std::optional<double> period;    // s
  std::optional<double> log_odds;  // nats
  bool is_stable = true;
};

// Above this estimated size the adaptive grid gives way to a logarithmic one of this size.
inline constexpr std::size_t PERIOD_GRID_LIMIT = 5000;

// Trial periods [s], increasing. Adaptive (a frequency step f/T while P < T, a relative step f
// once P >= T, T = max(span, 1)) when its estimated size is at most PERIOD_GRID_LIMIT, else
// PERIOD_GRID_LIMIT periods spaced evenly in logarithm. Empty when min_period <= 0 (and the
// adaptive branch does not apply), min_period > max_period, max_fractional_error < 0 or
// max_period infinite: the last two would never end the adaptive walk.
std::vector<double> period_search_grid(double min_period, double max_period, double max_fractional_error,
                                       double span_seconds);

// Shuffles `indices` in place with one Fisher-Yates pass (i from n-1 down to 1, swapped with the
// high word of z * (i + 1)), the draws z being the SplitMix64 outputs whose first state is
// `first_state`. A fixed first state makes the result independent of time and call order.
template <class T>
void fisher_yates_shuffle(std::vector<T>& values, std::uint64_t first_state);

// The k-th SplitMix64 output (k from 0) of the stream whose first state is `first_state`.
std::uint64_t splitmix64_draw(std::uint64_t first_state, std::uint64_t k);

template <class T>
void fisher_yates_shuffle(std::vector<T>& values, std::uint64_t first_state) {
  std::uint64_t k = 0;
  for (std::size_t i = values.size(); i-- > 1;) {
    const std::uint64_t z = splitmix64_draw(first_state, k++);
    const auto j = static_cast<std::size_t>((static_cast<unsigned __int128>(z) * (i + 1)) >> 64);
    std::swap(values[i], values[j]);
  }
}

}  // namespace nv::photometry
