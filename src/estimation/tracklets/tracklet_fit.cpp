/*
 * Fits low-order polynomials in time to a tracklet's angles, and lines to the ranges of radar and
 * bistatic ones, and reports the result at the middle of the arc. `fit_tracklet` turns epochs into
 * seconds from the first observation, unwraps right ascension and hands each coordinate to
 * `fit_weighted_polynomial`, which tries a quadratic and falls back to a line, both solved by a
 * small Cholesky factorisation. The polynomials run in time scaled by the arc's half-length, so
 * their coefficients become rates and accelerations only after division by powers of it. A failed
 * epoch conversion is an error, while data that cannot be fitted give an empty optional.
 */
#include "estimation/tracklets/tracklet_fit.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "estimation/observation/observer_velocity.hpp"
#include "math/angles.hpp"
#include "math/straight_line_fit.hpp"

namespace nv {

namespace {

using constants::ARCSECONDS_TO_RADIANS;
using constants::HALF_PI;

// Right ascensions beyond this many radians (2²⁴ turns) resolve nothing finer than a few
// milliarcseconds in a double: not a measured angle but a value gone wrong.
constexpr double MAX_RIGHT_ASCENSION_MAGNITUDE = 16777216.0 * constants::TWO_PI;
// The farthest an observer of Earth orbits may stand [km]: from farther it sees the whole of
// cislunar space within a fraction of a degree.
constexpr double MAX_OBSERVER_DISTANCE_KM = 1e8;

// Solves the k×k symmetric system A·x = b (k ≤ 4) through its Cholesky factor and returns x and
// A⁻¹; nothing on a pivot that is not above the relative floor.
template <std::size_t K>
struct CholeskySolution {
  std::array<double, K> x{};
  std::array<std::array<double, K>, K> inverse{};
};

// Reads only the lower triangle of `a`. For a = [[4, 2], [2, 3]] and b = [8, 7] the factor is [[2,
// 0], [1, √2]], the forward pass gives y = [4, 3/√2] and the backward pass x = [1.25, 1.5].
template <std::size_t K>
std::optional<CholeskySolution<K>> cholesky_solve(const std::array<std::array<double, K>, K>& a,
                                                  const std::array<double, K>& b) {
  std::array<std::array<double, K>, K> l{};
  for (std::size_t i = 0; i < K; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double sum = a[i][j];
      for (std::size_t k = 0; k < j; ++k) sum -= l[i][k] * l[j][k];
      if (i == j) {
        // What elimination leaves of a diagonal entry is compared with the entry itself, so the
        // test does not depend on the units of the data. The negated form also refuses a pivot
        // that is not a number, before the root and the divisions below.
        if (!(sum > RELATIVE_PIVOT_FLOOR * std::abs(a[i][i]))) return std::nullopt;
        l[i][i] = std::sqrt(sum);
      } else {
        l[i][j] = sum / l[j][j];
      }
    }
  }
  // L⁻¹ by forward substitution, then A⁻¹ = L⁻ᵀ L⁻¹ and x = A⁻¹ b.
  std::array<std::array<double, K>, K> li{};
  for (std::size_t c = 0; c < K; ++c) {
    for (std::size_t i = 0; i < K; ++i) {
      double sum = i == c ? 1.0 : 0.0;
      for (std::size_t k = 0; k < i; ++k) sum -= l[i][k] * li[k][c];
      li[i][c] = sum / l[i][i];
    }
  }
  CholeskySolution<K> out;
  for (std::size_t i = 0; i < K; ++i) {
    for (std::size_t j = 0; j < K; ++j) {
      double sum = 0.0;
      // The entries of `li` above its diagonal are zero, so summing over every k adds nothing
      // false.
      for (std::size_t k = 0; k < K; ++k) sum += li[k][i] * li[k][j];
      out.inverse[i][j] = sum;
    }
  }
  // Solve through the factor (forward then back substitution) rather than through the inverse.
  std::array<double, K> y{};
  for (std::size_t i = 0; i < K; ++i) {
    double sum = b[i];
    for (std::size_t k = 0; k < i; ++k) sum -= l[i][k] * y[k];
    y[i] = sum / l[i][i];
  }
  // The test comes before the decrement, so the unsigned index runs from K − 1 down to 0 without
  // wrapping below zero.
  for (std::size_t ii = K; ii-- > 0;) {
    double sum = y[ii];
    for (std::size_t k = ii + 1; k < K; ++k) sum -= l[k][ii] * out.x[k];
    out.x[ii] = sum / l[ii][ii];
  }
  return out;
}

// Builds the normal equations of a polynomial with K coefficients in the scaled time `s`. With
// times scaled to about −1 to 1 the powers stay of similar size, which keeps the matrix well away
// from the pivot floor when the times are spread out.
template <std::size_t K>
std::optional<CholeskySolution<K>> weighted_power_fit(std::span<const PolynomialSample> samples,
                                                      const std::vector<double>& s, const std::vector<double>& w) {
  std::array<std::array<double, K>, K> a{};
  std::array<double, K> b{};
  for (std::size_t n = 0; n < samples.size(); ++n) {
    std::array<double, K> powers{};
    powers[0] = 1.0;
    for (std::size_t k = 1; k < K; ++k) powers[k] = powers[k - 1] * s[n];
    for (std::size_t i = 0; i < K; ++i) {
      b[i] += w[n] * powers[i] * samples[n].value;
      for (std::size_t j = 0; j < K; ++j) a[i][j] += w[n] * powers[i] * powers[j];
    }
  }
  return cholesky_solve<K>(a, b);
}

// Zero is refused along with missing and non-finite noise, since a weight of 1/noise² would be
// infinite.
bool usable(std::optional<double> noise) { return noise && std::isfinite(*noise) && *noise > 0.0; }

double wrap(double x) { return math::wrap_delta_angle(x); }

// The number of distinct values of an ascending or unordered list.
std::size_t distinct_count(std::vector<double> values) {
  // Works on its own copy, so the caller's list keeps its order. The comparison is exact: times
  // that differ in the last bit count as two.
  std::sort(values.begin(), values.end());
  return static_cast<std::size_t>(std::unique(values.begin(), values.end()) - values.begin());
}

}  // namespace

// Right ascension need not be reduced to one turn, so 7 rad passes; a declination of 1.6 rad fails
// because it lies past the pole at about 1.5708. `fit_tracklet` relies on this test before it
// reads either angle.
bool has_usable_angles(const Observation& observation) {
  const auto& e = observation.topocentric_state.elements();
  return e.right_ascension && e.declination && std::isfinite(*e.right_ascension) &&
         std::abs(*e.right_ascension) <= MAX_RIGHT_ASCENSION_MAGNITUDE && std::isfinite(*e.declination) &&
         std::abs(*e.declination) <= HALF_PI;
}

// The first failing check names the reason. Finiteness has to come before the distance, because a
// norm that is not a number would pass the comparison. An absent velocity is no reason for
// refusal.
std::optional<std::string_view> unusable_observer_reason(const Observation& observation) {
  const CartesianState& observer = observation.topocentric_state.origin_state();
  const Eigen::Vector3d position = observer.position.to_eigen();
  if (!position.allFinite()) return "its observer position is not finite";
  if (position.norm() > MAX_OBSERVER_DISTANCE_KM) return "its observer lies beyond the reach of an Earth orbit";
  if (observer.velocity && !observer.velocity->to_eigen().allFinite()) return "its observer velocity is not finite";
  return std::nullopt;
}

bool has_usable_observer(const Observation& observation) { return !unusable_observer_reason(observation); }

// A substitute rather than a lower bound: one arcsecond stands in for missing, non-finite or
// non-positive noise, while a usable value below an arcsecond is returned as it is.
double angular_noise_floor(const Observation& observation) {
  const auto& noise = observation.sensor.angular_noise;
  return usable(noise) ? *noise : ARCSECONDS_TO_RADIANS;
}

std::string TrackletFit::repr() const {
  return fmt::format("TrackletFit(modality={}, epoch={}, ra={}, dec={})", modality, epoch.to_iso(),
                     format_fixed(right_ascension, 6), format_fixed(declination, 6));
}

// The coefficients belong to s = (time − centre) / scale. Times 0, 10, 20 with values 1, 2, 5,
// centre 10 and scale 10 give s = −1, 0, 1 and coefficients 2, 2, 1: the value at the centre is 2,
// the rate there 2/10 and the second derivative 2·1/10². One unusable sample refuses the whole
// fit.
std::optional<WeightedPolynomialFit> fit_weighted_polynomial(std::span<const PolynomialSample> samples, double centre,
                                                             double scale) {
  const std::size_t n = samples.size();
  if (n < 2 || !std::isfinite(scale) || !(scale > 0.0)) return std::nullopt;
  std::vector<double> s(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    const PolynomialSample& sample = samples[i];
    if (!std::isfinite(sample.time) || !std::isfinite(sample.value) || !std::isfinite(sample.sigma) ||
        !(sample.sigma > 0.0)) {
      return std::nullopt;
    }
    s[i] = (sample.time - centre) / scale;
    w[i] = 1.0 / (sample.sigma * sample.sigma);
  }
  // A polynomial of k coefficients needs k distinct times: at fewer the normal matrix is singular
  // whatever the count of samples.
  const std::size_t distinct = distinct_count(s);
  WeightedPolynomialFit fit;
  fit.centre = centre;
  fit.scale = scale;
  Matrix3 inverse{};
  bool solved = false;
  // The count of distinct times decides, not the count of samples: four samples at two times get a
  // line. Three times crowded so closely that a pivot falls below the floor end up with a line as
  // well.
  if (distinct >= 3) {
    if (auto quadratic = weighted_power_fit<3>(samples, s, w)) {
      fit.coefficient_count = 3;
      fit.coefficients = quadratic->x;
      inverse = quadratic->inverse;
      solved = true;
    }
  }
  if (!solved) {
    auto linear = weighted_power_fit<2>(samples, s, w);
    if (!linear) return std::nullopt;
    fit.coefficient_count = 2;
    fit.coefficients = {linear->x[0], linear->x[1], 0.0};
    inverse = {};
    // The third row and column stay zero, so the covariance of a line states no variance for a
    // curvature it did not estimate.
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 2; ++j) inverse[i][j] = linear->inverse[i][j];
  }
  const std::size_t k = fit.coefficient_count;
  // With as many samples as coefficients the curve passes through all of them and no residual is
  // left to judge the noise by, so the covariance stays unset and callers must test for it.
  if (n == k) return fit;
  double chi2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = fit.coefficients;
    const double r = samples[i].value - (c[0] + c[1] * s[i] + c[2] * s[i] * s[i]);
    chi2 += w[i] * r * r;
  }
  // Scatter beyond the stated noise widens the covariance, but scatter below it never narrows it.
  // Five samples under a quadratic with chi2 = 6 give 6/2 = 3; with chi2 = 1 the 0.5 is raised to
  // 1.
  const double factor = std::max(chi2 / static_cast<double>(n - k), 1.0);
  Matrix3 covariance{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) covariance[i][j] = inverse[i][j] * factor;
  if (k == 3 && distinct >= 4) {
    // The cubic fit of the residuals is the change of every coefficient under a cubic model;
    // fitting the small residuals rather than the data keeps that change out of the rounding of
    // the coefficients themselves.
    std::vector<PolynomialSample> residuals(samples.begin(), samples.end());
    for (std::size_t i = 0; i < n; ++i) {
      const auto& c = fit.coefficients;
      residuals[i].value -= c[0] + c[1] * s[i] + c[2] * s[i] * s[i];
    }
    if (auto cubic = weighted_power_fit<4>(residuals, s, w)) {
      // The squared shift of each coefficient is added to its variance as the error of leaving the
      // cubic term out. Only the diagonal grows, and never by a negative amount, so the covariance
      // remains a valid one.
      for (std::size_t c = 0; c < 3; ++c) covariance[c][c] += cubic->x[c] * cubic->x[c];
    }
  }
  fit.covariance = covariance;
  return fit;
}

// Expects ascending epochs, since the first and last times set the midpoint and half-length. Fewer
// than two observations, an unusable angle or an arc of no length give an empty result.
std::expected<std::optional<TrackletFit>, Error> fit_tracklet(const Tracklet& tracklet) {
  const auto& observations = tracklet.observations;
  const std::size_t n = observations.size();
  if (n < 2) return std::optional<TrackletFit>{};
  const Observation& first = observations.front();
  std::vector<double> t(n), alpha(n), delta(n), sigma(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Observation& o = observations[i];
    auto offset = subtraction_seconds(o.epoch(), first.epoch());
    if (!offset) return std::unexpected(std::move(offset.error()));
    t[i] = *offset;
    const auto& e = o.topocentric_state.elements();
    if (!has_usable_angles(o)) return std::optional<TrackletFit>{};
    delta[i] = *e.declination;
    sigma[i] = angular_noise_floor(o);
    // Adds up wrapped steps so that the series has no jump at the full turn: 6.28 followed by 0.01
    // differs by −6.27, which wraps to about 0.0132, and the second value becomes about 6.2932. A
    // true step of more than half a turn between neighbours would be taken the other way round.
    // The previous right ascension can be read because the last pass already tested it.
    alpha[i] = i == 0 ? *e.right_ascension
                      : alpha[i - 1] + wrap(*e.right_ascension -
                                            *observations[i - 1].topocentric_state.elements().right_ascension);
  }
  // The middle of the time span, not the mean of the times, so the scaled times run from −1 to 1.
  // Arc ends at 0 and 20 s give c = 10 and h = 10. When both ends coincide h is zero, and the
  // polynomial fit refuses it.
  const double c = (t.front() + t.back()) / 2.0;
  const double h = (t.back() - t.front()) / 2.0;

  std::vector<PolynomialSample> ra_samples(n), dec_samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    // An error on the sky spans more right ascension away from the equator: at 60° declination the
    // cosine is 0.5 and the sigma doubles. The floor of 1e-6 keeps it finite at a pole.
    ra_samples[i] = {t[i], alpha[i], sigma[i] / std::max(std::abs(std::cos(delta[i])), 1e-6)};
    dec_samples[i] = {t[i], delta[i], sigma[i]};
  }
  auto ra_fit = fit_weighted_polynomial(ra_samples, c, h);
  auto dec_fit = fit_weighted_polynomial(dec_samples, c, h);
  if (!ra_fit || !dec_fit) return std::optional<TrackletFit>{};

  // A coordinate's rate: from the position fit, or from the reported rates when every
  // observation reports one (weighted by the sensor's rate noise when every observation has a
  // usable one, which also gives the rate its variance).
  enum class RateSource { Position, Weighted, Unweighted };
  struct Rate {
    double value;
    RateSource source;
    double variance = 0.0;
  };
  // Runs once for each coordinate, so right ascension and declination can end up with different
  // sources; the covariance step below checks for that.
  const auto rate_of = [&](const WeightedPolynomialFit& position, bool right_ascension) -> Rate {
    const Rate from_position{position.coefficients[1] / h, RateSource::Position};
    std::vector<double> reported(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& e = observations[i].topocentric_state.elements();
      const auto& value = right_ascension ? e.right_ascension_rate : e.declination_rate;
      if (!value) return from_position;
      reported[i] = *value;
    }
    // Fitted even when a weighted regression follows: if no line can be had from these times, the
    // rate comes from the positions.
    auto line = math::fit_straight_line(std::span<const double>(t), std::span<const double>(reported));
    if (!line) return from_position;
    bool weighted = true;
    // A single observation without usable rate noise makes the whole regression unweighted, and
    // the rate then carries no variance.
    for (const Observation& o : observations) weighted = weighted && usable(o.sensor.angular_rate_noise);
    if (!weighted) return Rate{line->at(c), RateSource::Unweighted};
    double sw = 0.0, swx = 0.0, swxx = 0.0, swy = 0.0, swxy = 0.0;
    std::vector<double> weights(n);
    for (std::size_t i = 0; i < n; ++i) {
      double noise = *observations[i].sensor.angular_rate_noise;
      if (right_ascension) noise /= std::max(std::abs(std::cos(delta[i])), 1e-6);
      const double wi = 1.0 / (noise * noise);
      const double x = t[i] - c;
      weights[i] = wi;
      sw += wi;
      swx += wi * x;
      swxx += wi * x * x;
      swy += wi * reported[i];
      swxy += wi * x * reported[i];
    }
    const double d = sw * swxx - swx * swx;
    // The determinant of the normal matrix is held against the product it is taken from, which
    // again makes the test free of units. Times that barely differ fall back to the position rate
    // instead of being divided by almost nothing.
    if (!(d > RELATIVE_PIVOT_FLOOR * sw * swxx)) return from_position;
    const double intercept = (swxx * swy - swx * swxy) / d;
    const double slope = (sw * swxy - swx * swy) / d;
    double chi2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = reported[i] - (intercept + slope * (t[i] - c));
      chi2 += weights[i] * r * r;
    }
    // Two rates lie exactly on their line and leave no degree of freedom, so the scale is 1 rather
    // than a division by zero.
    const double scale = n > 2 ? std::max(chi2 / static_cast<double>(n - 2), 1.0) : 1.0;
    // Time was counted from c, so the intercept is the rate at the midpoint itself and swxx / d is
    // its variance under the stated noise.
    return Rate{intercept, RateSource::Weighted, swxx / d * scale};
  };
  const Rate ra_rate = rate_of(*ra_fit, true);
  const Rate dec_rate = rate_of(*dec_fit, false);

  TrackletFit fit;
  fit.modality = tracklet.modality;
  // Unwrapping may have carried the angle past a turn, so it is wrapped back only here, once the
  // fit is done.
  fit.right_ascension = wrap(ra_fit->coefficients[0]);
  fit.declination = dec_fit->coefficients[0];
  fit.right_ascension_rate = ra_rate.value;
  fit.declination_rate = dec_rate.value;

  if (ra_fit->covariance && dec_fit->covariance) {
    // Factors that turn the scaled coefficients into angle, rate and acceleration. With h = 10 s
    // they are 1, 0.1 and 0.02, so the variance of the second coefficient is multiplied by 0.01 to
    // become that of the rate.
    const std::array<double, 3> d{1.0, 1.0 / h, 2.0 / (h * h)};
    const auto scaled = [&](const Matrix3& p) {
      Matrix3 out{};
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) out[i][j] = d[i] * p[i][j] * d[j];
      return out;
    };
    const bool from_positions = ra_rate.source == RateSource::Position && dec_rate.source == RateSource::Position;
    const bool from_regressions = ra_rate.source == RateSource::Weighted && dec_rate.source == RateSource::Weighted;
    // When the two rates come from different sources, or from unweighted regressions, the fit
    // keeps their values but leaves the covariances and accelerations unset.
    if (from_positions || from_regressions) {
      Matrix3 ra_cov = scaled(*ra_fit->covariance);
      Matrix3 dec_cov = scaled(*dec_fit->covariance);
      if (from_regressions) {
        // A rate from its own regression replaces the variance the position fit gave it, and its
        // correlations with angle and acceleration are cleared because those described the rate
        // that was replaced. The term between angle and acceleration stays.
        for (auto [cov, variance] : {std::pair<Matrix3*, double>{&ra_cov, ra_rate.variance},
                                     std::pair<Matrix3*, double>{&dec_cov, dec_rate.variance}}) {
          (*cov)[1][1] = variance;
          (*cov)[0][1] = (*cov)[1][0] = (*cov)[1][2] = (*cov)[2][1] = 0.0;
        }
      }
      fit.right_ascension_covariance = ra_cov;
      fit.declination_covariance = dec_cov;
      // Both coordinates must have a quadratic; a curvature in one alone is not reported.
      if (ra_fit->coefficient_count == 3 && dec_fit->coefficient_count == 3) {
        fit.right_ascension_acceleration = 2.0 * ra_fit->coefficients[2] / (h * h);
        fit.declination_acceleration = 2.0 * dec_fit->coefficients[2] / (h * h);
      }
    }
  }

  // One missing range leaves the range out but keeps the angular fit, whereas a complete set that
  // no line fits makes the tracklet unfittable. The slope of the ranges serves as range rate
  // unless every observation reports one and those rates fit a line, whose value at the midpoint
  // is then preferred.
  if (tracklet.modality == TrackletModality::Radar || tracklet.modality == TrackletModality::Bistatic) {
    std::vector<double> ranges(n), rates(n);
    bool all_ranges = true, all_rates = true;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& e = observations[i].topocentric_state.elements();
      if (e.range)
        ranges[i] = *e.range;
      else
        all_ranges = false;
      if (e.range_rate)
        rates[i] = *e.range_rate;
      else
        all_rates = false;
    }
    if (all_ranges) {
      auto range_line = math::fit_straight_line(std::span<const double>(t), std::span<const double>(ranges));
      if (!range_line) return std::optional<TrackletFit>{};
      double range_rate = range_line->slope;
      if (all_rates) {
        if (auto rate_line = math::fit_straight_line(std::span<const double>(t), std::span<const double>(rates))) {
          range_rate = rate_line->at(c);
        }
      }
      fit.range = std::pair{range_line->at(c), range_rate};
    }
  }

  // Observer state: linear between the observations that bracket the midpoint when they are
  // alike, else the observer of the observation nearest to it.
  bool interpolated = false;
  // Only the first pair around the midpoint is considered: if its frames differ, or just one of
  // the two has a velocity, the loop still ends and the nearest observer is used.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (!(t[i] <= c && c <= t[i + 1])) continue;
    const CartesianState& a = observations[i].topocentric_state.origin_state();
    const CartesianState& b = observations[i + 1].topocentric_state.origin_state();
    if (a.reference_frame == b.reference_frame && a.velocity.has_value() == b.velocity.has_value()) {
      const double span = t[i + 1] - t[i];
      // Times 0, 4 and 10 s give c = 5, the pair 4 to 10 and f = 1/6. Two observations at the same
      // instant would divide by zero, so the earlier one is taken.
      const double f = span > 0.0 ? (c - t[i]) / span : 0.0;
      const auto lerp = [f](const CartesianVector& p, const CartesianVector& q) {
        return CartesianVector{p.x + (q.x - p.x) * f, p.y + (q.y - p.y) * f, p.z + (q.z - p.z) * f};
      };
      fit.observer_state.position = lerp(a.position, b.position);
      if (a.velocity) fit.observer_state.velocity = lerp(*a.velocity, *b.velocity);
      fit.observer_state.reference_frame = a.reference_frame;
      interpolated = true;
    }
    break;
  }
  if (!interpolated) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
      // The strict comparison keeps the earlier observation on a tie, as with two observations,
      // which are equally far from their midpoint.
      if (std::abs(t[i] - c) < std::abs(t[best] - c)) best = i;
    }
    fit.observer_state = observations[best].topocentric_state.origin_state();
  }

  // The observer's acceleration is the curvature of a quadratic through its positions, one axis at
  // a time and equally weighted. It needs a single reference frame throughout and a true quadratic
  // on all three axes; otherwise it stays unset, because a line would pass off zero as a measured
  // curvature.
  if (n >= 3 && std::isfinite(h) && h > 0.0) {
    const ReferenceFrame frame = first.topocentric_state.origin_state().reference_frame;
    bool same_frame = true;
    std::array<std::vector<PolynomialSample>, 3> axes;
    for (auto& axis : axes) axis.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const CartesianState& o = observations[i].topocentric_state.origin_state();
      same_frame = same_frame && o.reference_frame == frame;
      axes[0][i] = {t[i], o.position.x, 1.0};
      axes[1][i] = {t[i], o.position.y, 1.0};
      axes[2][i] = {t[i], o.position.z, 1.0};
    }
    if (same_frame) {
      std::array<double, 3> acceleration{};
      bool quadratic = true;
      for (std::size_t a = 0; a < 3 && quadratic; ++a) {
        auto axis_fit = fit_weighted_polynomial(axes[a], c, h);
        quadratic = axis_fit && axis_fit->coefficient_count == 3;
        if (quadratic) acceleration[a] = 2.0 * axis_fit->coefficients[2] / (h * h);
      }
      if (quadratic) fit.observer_acceleration = CartesianVector{acceleration[0], acceleration[1], acceleration[2]};
    }
  }

  // The midpoint offset is rounded to whole nanoseconds: c = 12.5 s adds 12,500,000,000.
  fit.epoch = first.epoch().add_span(TimeSpan{0, std::llround(c * 1e9)});
  // Overwrites the epoch that came along if a nearest observer's state was copied whole, and does
  // so before the state is passed on to have a velocity filled in.
  fit.observer_state.epoch = fit.epoch;
  // The hypotheses built on a fit add the observer's velocity: a ground site given by position
  // alone moves with the Earth. Any other observer without a velocity keeps none.
  if (!fit.observer_state.velocity) {
    if (auto moving = observer_with_velocity(fit.observer_state)) fit.observer_state.velocity = moving->velocity;
  }
  // A fit returned as success must be usable downstream: non-finite values (a non-finite
  // observer position or reported rate) make the tracklet unfittable instead.
  const bool finite = std::isfinite(fit.right_ascension) && std::isfinite(fit.declination) &&
                      std::isfinite(fit.right_ascension_rate) && std::isfinite(fit.declination_rate) &&
                      (!fit.range || (std::isfinite(fit.range->first) && std::isfinite(fit.range->second)));
  if (!finite) return std::optional<TrackletFit>{};
  return std::optional<TrackletFit>(std::move(fit));
}

}  // namespace nv
