// String-length periodogram: fold the light curve at each trial period and keep the period whose
// phase-ordered points join with the shortest string, if it is clearly shorter than the string of
// the same magnitudes in a fixed random order.
#pragma once

#include <cstdint>
#include <span>

#include "bodies/photometry/periodicity/period_grid.hpp"

namespace nv::photometry {

// First state of the shuffle that builds the no-periodicity baseline.
inline constexpr std::uint64_t STRING_LENGTH_SHUFFLE_STATE = 0xf57ed90cd39cc85aull;

// Length of the closed string through the first n points (n the shorter list) folded at
// `period`, ordered by phase; the last segment joins the last point to the first one cycle later.
double string_length_of_fold(std::span<const double> times, std::span<const double> magnitudes, double period);

// The string-length verdict over the trial-period grid; `log_odds` is absent. A period is
// detected when its length is below L0 / threshold_odds_ratio, L0 being the shuffled baseline.
AttitudeCharacterization string_length_characterization(std::span<const double> times,
                                                        std::span<const double> magnitudes, double span_seconds,
                                                        double min_period, double max_period,
                                                        double max_fractional_error, double threshold_odds_ratio);

}  // namespace nv::photometry
