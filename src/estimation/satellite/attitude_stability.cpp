/*
 * Turns observations into a brightness series and hands it to one of three period searches. Each
 * characterisation call puts the observations in epoch order, drops those lacking a magnitude or a
 * comparable time, and reduces the rest to a common distance and phase. The time span that goes
 * with the curve is taken from the whole input, dimmed or not, so it can be longer than the curve
 * itself. Nothing is kept between calls.
 */
#include "estimation/satellite/attitude_stability.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>

#include "bodies/photometry/periodicity/gregory_loredo.hpp"
#include "bodies/photometry/periodicity/quasi_periodic_gp.hpp"
#include "bodies/photometry/periodicity/string_length.hpp"

namespace nv {
namespace {

// Indices of the observations in epoch order as stored (days, nanoseconds, time system), stable.
std::vector<std::size_t> epoch_order(std::span<const Observation> observations) {
  std::vector<std::size_t> order(observations.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Days decide first, then nanoseconds, and the time system only breaks ties. Nothing is
  // converted, so epochs in different time systems are ordered by their stored numbers, not by
  // their true instants.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const ModifiedJulianDate& x = observations[a].epoch();
    const ModifiedJulianDate& y = observations[b].epoch();
    return std::tuple(x.days(), x.nanoseconds(), static_cast<int>(x.time_system())) <
           std::tuple(y.days(), y.nanoseconds(), static_cast<int>(y.time_system()));
  });
  return order;
}

// Needs an observation that has a visual magnitude, because the optional is read without a test;
// the light curve skips the others first.
double normalised_magnitude(const Observation& observation) {
  double m = *observation.visual_magnitude;
  const auto& range = observation.topocentric_state.elements().range;
  // Without a range the raw magnitude is returned, and the phase term is skipped as well.
  if (!range) return m;
  // Range is in km: at 2000 km, 5·log10(2) = 1.505 is taken off, so magnitude 10.0 becomes 8.495.
  m -= 5.0 * std::log10(*range / 1000.0);
  // The term vanishes at a phase angle of 90°, where the cosine is 0; at 60° it adds
  // 2.5·log10(1.5) = 0.44 mag.
  if (const auto alpha = observation.phase_angle()) m += 2.5 * std::log10(1.0 + std::cos(*alpha));
  return m;
}

}  // namespace

PhotometricLightCurve photometric_light_curve(std::span<const Observation> observations) {
  PhotometricLightCurve curve;
  std::optional<ModifiedJulianDate> first;
  for (const std::size_t i : epoch_order(observations)) {
    const Observation& observation = observations[i];
    if (!observation.visual_magnitude) continue;
    // Time zero is the earliest observation with a magnitude, not the earliest of the input.
    if (!first) first = observation.epoch();
    auto elapsed = observation.epoch().difference(*first);
    // Skipping before either push keeps times and magnitudes the same length, paired by index.
    if (!elapsed) continue;
    curve.times.push_back(elapsed->in_seconds());
    curve.magnitudes.push_back(normalised_magnitude(observation));
  }
  return curve;
}

double observation_time_span(std::span<const Observation> observations) {
  if (observations.size() < 2) return 0.0;
  const std::vector<std::size_t> order = epoch_order(observations);
  // Observations without a magnitude count here too, unlike in the light curve.
  auto span = observations[order.back()].epoch().difference(observations[order.front()].epoch());
  return span ? span->in_seconds() : 0.0;
}

photometry::AttitudeCharacterization characterize_stability(std::span<const Observation> observations,
                                                            double min_period, double max_period,
                                                            double max_fractional_error, double threshold_odds_ratio) {
  const PhotometricLightCurve curve = photometric_light_curve(observations);
  // This threshold is an odds ratio, while the other two methods take a logarithm of the odds, so
  // values cannot be carried over between them.
  return photometry::string_length_characterization(curve.times, curve.magnitudes, observation_time_span(observations),
                                                    min_period, max_period, max_fractional_error, threshold_odds_ratio);
}

photometry::AttitudeCharacterization characterize_stability_gregory_loredo(std::span<const Observation> observations,
                                                                           double min_period, double max_period,
                                                                           double max_fractional_error,
                                                                           double log_odds_threshold) {
  const PhotometricLightCurve curve = photometric_light_curve(observations);
  return photometry::gregory_loredo_characterization(curve.times, curve.magnitudes, observation_time_span(observations),
                                                     min_period, max_period, max_fractional_error, log_odds_threshold);
}

photometry::AttitudeCharacterization characterize_stability_quasi_periodic_gp(std::span<const Observation> observations,
                                                                              double min_period, double max_period,
                                                                              double max_fractional_error,
                                                                              double log_odds_threshold) {
  const PhotometricLightCurve curve = photometric_light_curve(observations);
  return photometry::quasi_periodic_gp_characterization(curve.times, curve.magnitudes,
                                                        observation_time_span(observations), min_period, max_period,
                                                        max_fractional_error, log_odds_threshold);
}

}  // namespace nv
