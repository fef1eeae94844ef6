// The attitude-stability methods of a satellite: the photometric light curve of observations
// (magnitudes normalised to 1000 km and a phase angle of 90°) handed to one of the three
// periodograms. None of them reads the satellite's state.
#pragma once

#include <span>
#include <vector>

#include "bodies/photometry/periodicity/period_grid.hpp"
#include "estimation/observation/observation.hpp"

namespace nv {

struct PhotometricLightCurve {
  std::vector<double> times;       // s since the first kept observation
  std::vector<double> magnitudes;  // mag, normalised
};

// The observations with a visual magnitude, in epoch order (stable). An observation whose epoch
// cannot be brought into the first one's time system has no defined time and is left out.
PhotometricLightCurve photometric_light_curve(std::span<const Observation> observations);

// Last minus first epoch of all observations [s]; 0 for fewer than two or when the two epochs
// cannot be compared.
double observation_time_span(std::span<const Observation> observations);

photometry::AttitudeCharacterization characterize_stability(std::span<const Observation> observations,
                                                            double min_period, double max_period,
                                                            double max_fractional_error, double threshold_odds_ratio);
photometry::AttitudeCharacterization characterize_stability_gregory_loredo(std::span<const Observation> observations,
                                                                           double min_period, double max_period,
                                                                           double max_fractional_error,
                                                                           double log_odds_threshold);
photometry::AttitudeCharacterization characterize_stability_quasi_periodic_gp(std::span<const Observation> observations,
                                                                              double min_period, double max_period,
                                                                              double max_fractional_error,
                                                                              double log_odds_threshold);

}  // namespace nv
