// A tracklet condensed to one epoch: the right ascension, declination and their rates at the
// time midpoint of the arc from weighted polynomial fits (quadratic where the data allow), their
// covariances and accelerations where the fits are over-determined, an optional range and range
// rate, and the observer's state there. The later stages of uncorrelated-track processing
// consume the fit instead of the raw observations.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "enums/planning_options.hpp"
#include "estimation/tracklets/tracklet.hpp"

namespace nv {

using Matrix3 = std::array<std::array<double, 3>, 3>;

struct TrackletFit {
  TrackletModality modality = TrackletModality::OpticalAngles;
  ModifiedJulianDate epoch;
  double right_ascension = 0.0;                    // rad, [−π, π)
  double declination = 0.0;                        // rad
  double right_ascension_rate = 0.0;               // rad/s, coordinate rate (no cos δ factor)
  double declination_rate = 0.0;                   // rad/s
  std::optional<std::pair<double, double>> range;  // (km, km/s)
  CartesianState observer_state;
  std::optional<double> right_ascension_acceleration;  // rad/s²
  std::optional<double> declination_acceleration;      // rad/s²
  // Covariance of (angle, rate, acceleration) [rad², rad²/s, rad²/s²]; the acceleration row and
  // column are zero for a linear fit.
  std::optional<Matrix3> right_ascension_covariance;
  std::optional<Matrix3> declination_covariance;
  std::optional<CartesianVector> observer_acceleration;  // km/s²

  // "TrackletFit(modality=OpticalAngles, epoch=..., ra=0.123457, dec=-0.500000)"
  std::string repr() const;
};

// A pivot of a normal matrix counts only above this fraction of its diagonal entry (the part of
// a column its predecessors do not explain). A rank-deficient matrix, a quadratic through two
// epochs, leaves a pivot of rounding size, a few ulps of the entry and seldom exactly zero, and
// a solve through it returns garbage as success.
inline constexpr double RELATIVE_PIVOT_FLOOR = 1e-10;

struct PolynomialSample {
  double time = 0.0;  // s
  double value = 0.0;
  double sigma = 1.0;  // 1-sigma of the value
};

// y = c0 + c1·s + c2·s² in normalised time s = (t − centre) / scale.
struct WeightedPolynomialFit {
  std::size_t coefficient_count = 2;
  std::array<double, 3> coefficients{};
  std::optional<Matrix3> covariance;  // in normalised time; absent for an exactly determined fit
  double centre = 0.0;
  double scale = 1.0;
};

// Weighted least squares, quadratic when at least three distinct sample times give a normal
// matrix of full rank (every pivot above a small fraction of its diagonal entry), else linear. The covariance is the
// inverse normal matrix scaled by the reduced χ² (never below one); a quadratic fit of four or more samples adds the
// squared change of each coefficient under a cubic model to its variance, so the model error of a too-short polynomial
// is not hidden (given four distinct times). Nothing for fewer than two samples, a scale that is
// not finite and positive, a non-finite sample or sigma, or a singular linear system.
std::optional<WeightedPolynomialFit> fit_weighted_polynomial(std::span<const PolynomialSample> samples, double centre,
                                                             double scale);

// Whether an observation carries a right ascension and a declination that are angles: finite,
// the declination within ±π/2 and the right ascension small enough for a double to resolve it.
bool has_usable_angles(const Observation& observation);

// Whether an observation's observer stands somewhere: a finite position within 1e8 km of the
// Earth's centre (no sensor of Earth orbits stands farther) and a finite velocity when it has one.
// An observation from nowhere joins no tracklet; its fit would carry that observer into every
// stage after it.
bool has_usable_observer(const Observation& observation);
// Why an observation's observer stands nowhere (the reason, said of the observation), or nothing
// when it stands somewhere: the one rule every stage that screens observers applies.
std::optional<std::string_view> unusable_observer_reason(const Observation& observation);

// The fit of a tracklet of angles observations in ascending epoch order; nothing when it has
// fewer than two observations, one lacks usable angles, the time axis is degenerate or a fit
// fails.
// Fails only when an epoch offset across time systems cannot be converted.
std::expected<std::optional<TrackletFit>, Error> fit_tracklet(const Tracklet& tracklet);

// The 1-sigma angular noise of an observation's sensor when it is usable (finite, positive),
// else one arcsecond.
double angular_noise_floor(const Observation& observation);

}  // namespace nv
