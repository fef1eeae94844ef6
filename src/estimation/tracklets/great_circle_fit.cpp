#include "estimation/tracklets/great_circle_fit.hpp"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include <Eigen/Geometry>

#include "math/angles.hpp"

namespace nv {

namespace {

// 1 / Φ⁻¹(3/4): the median absolute deviation of a normal sample in units of its sigma.
constexpr double MAD_TO_SIGMA = 1.4826;
// A track fitted on this many newest members studentizes a new one.
constexpr std::size_t STUDENTIZING_MEMBERS = 6;
// Windows of up to this many samples are fitted without an allocation.
constexpr std::size_t FITTED_ON_STACK = 32;
// A candidate more than 30 sigma off a fit is outside its coarse gate (900 = 30²).
constexpr double COARSE_GATE_SQUARED = 900.0;

double wrap(double x) { return math::wrap_delta_angle(x); }

double clamped_asin(double x) { return std::asin(std::clamp(x, -1.0, 1.0)); }

// Forward substitution L·y = x through the stored factor.
double squared_solve(const GreatCircleMotionFit& fit, const std::array<double, 3>& x) {
  const auto& l = fit.factor;
  const double y0 = x[0] / l[0][0];
  const double y1 = (x[1] - l[1][0] * y0) / l[1][1];
  double sum = y0 * y0 + y1 * y1;
  if (fit.coefficient_count == 3) {
    const double y2 = (x[2] - l[2][0] * y0 - l[2][1] * y1) / l[2][2];
    sum += y2 * y2;
  }
  return sum;
}

// The model error of extrapolating a track's along-track motion by Δt at rate r: quadratic in
// time while small, never more than the distance travelled.
double model_error(double rate, double dt) { return std::min(7.5 * rate * rate * dt * dt, std::abs(rate * dt)); }

}  // namespace

double GreatCircleMotionFit::leverage(double tau) const { return squared_solve(*this, {1.0, tau, tau * tau}); }

std::expected<Eigen::Vector3d, Error> line_of_sight_unit_vector(const Observation& observation) {
  const auto& e = observation.topocentric_state.elements();
  if (!e.right_ascension) {
    return std::unexpected(Error::failure("tracklet formation requires right_ascension on every observation"));
  }
  if (!e.declination) {
    return std::unexpected(Error::failure("tracklet formation requires declination on every observation"));
  }
  const double cd = std::cos(*e.declination);
  return Eigen::Vector3d(cd * std::cos(*e.right_ascension), cd * std::sin(*e.right_ascension),
                         std::sin(*e.declination));
}

std::expected<std::vector<Eigen::Vector3d>, Error> line_of_sight_unit_vectors(
    std::span<const Observation> observations) {
  std::vector<Eigen::Vector3d> out;
  out.reserve(observations.size());
  for (const Observation& observation : observations) {
    auto u = line_of_sight_unit_vector(observation);
    if (!u) return std::unexpected(std::move(u.error()));
    out.push_back(*u);
  }
  return out;
}

std::optional<GreatCircleMotionFit> fit_great_circle_motion(const MotionFitSamples& samples,
                                                            std::span<const std::size_t> indices) {
  const std::size_t n = indices.size();
  if (n < 2) return std::nullopt;
  const auto& u = samples.directions;
  Eigen::Vector3d normal = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i + 1 < n; ++i) normal += u[indices[i]].cross(u[indices[i + 1]]);
  const double normal_norm = normal.norm();
  if (!(normal_norm >= 1e-15)) return std::nullopt;
  GreatCircleMotionFit fit;
  fit.pole = normal / normal_norm;
  const Eigen::Vector3d& last = u[indices[n - 1]];
  const Eigen::Vector3d v = last - last.dot(fit.pole) * fit.pole;
  const double v_norm = v.norm();
  if (!(v_norm >= 1e-12)) return std::nullopt;
  fit.e1 = v / v_norm;
  fit.e2 = fit.pole.cross(fit.e1);
  fit.reference_time = samples.times[indices[n - 1]];
  fit.sample_count = n;

  // One buffer: τ, λ, cross-track angles, then the two residual lists. A track's window holds a
  // few members, and the trackers fit hundreds of thousands of windows: those take room on the
  // stack rather than an allocation each.
  std::array<double, 5 * FITTED_ON_STACK> local;
  std::vector<double> buffer;
  if (n > FITTED_ON_STACK) buffer.resize(5 * n);
  double* tau = n > FITTED_ON_STACK ? buffer.data() : local.data();
  double* lambda = tau + n;
  double* cross = lambda + n;
  double* along_residuals = cross + n;
  double* cross_magnitudes = along_residuals + n;
  double previous_raw = 0.0;
  std::size_t distinct = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d& ui = u[indices[i]];
    tau[i] = (samples.times[indices[i]] - fit.reference_time) / 60.0;
    const double raw = std::atan2(fit.e2.dot(ui), fit.e1.dot(ui));
    lambda[i] = i == 0 ? raw : lambda[i - 1] + wrap(raw - previous_raw);
    previous_raw = raw;
    cross[i] = clamped_asin(fit.pole.dot(ui));
    if (i > 0 && tau[i] != tau[i - 1]) ++distinct;
  }
  if (distinct < 2) return std::nullopt;

  double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0, y0 = 0.0, y1 = 0.0, y2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t1 = tau[i], t2 = t1 * t1;
    s1 += t1;
    s2 += t2;
    s3 += t2 * t1;
    s4 += t2 * t2;
    y0 += lambda[i];
    y1 += lambda[i] * t1;
    y2 += lambda[i] * t2;
  }
  const double count = static_cast<double>(n);
  auto& l = fit.factor;
  l[0][0] = std::sqrt(count);
  l[1][0] = s1 / l[0][0];
  const double d1 = s2 - l[1][0] * l[1][0];
  if (!(d1 > RELATIVE_PIVOT_FLOOR * s2)) return std::nullopt;
  l[1][1] = std::sqrt(d1);
  fit.coefficient_count = 2;
  if (distinct >= 4) {
    const double l20 = s2 / l[0][0];
    const double l21 = (s3 - l20 * l[1][0]) / l[1][1];
    const double d2 = s4 - l20 * l20 - l21 * l21;
    if (d2 > RELATIVE_PIVOT_FLOOR * s4) {
      l[2][0] = l20;
      l[2][1] = l21;
      l[2][2] = std::sqrt(d2);
      fit.coefficient_count = 3;
    }
  }
  const double f0 = y0 / l[0][0];
  const double f1 = (y1 - l[1][0] * f0) / l[1][1];
  if (fit.coefficient_count == 3) {
    const double f2 = (y2 - l[2][0] * f0 - l[2][1] * f1) / l[2][2];
    const double c2 = f2 / l[2][2];
    const double c1 = (f1 - l[2][1] * c2) / l[1][1];
    fit.coefficients = {(f0 - l[1][0] * c1 - l[2][0] * c2) / l[0][0], c1, c2};
  } else {
    const double c1 = f1 / l[1][1];
    fit.coefficients = {(f0 - l[1][0] * c1) / l[0][0], c1, 0.0};
  }

  for (std::size_t i = 0; i < n; ++i) {
    along_residuals[i] = std::abs(lambda[i] - fit.along_track_at(tau[i]));
    cross_magnitudes[i] = std::abs(cross[i]);
  }
  sort_small(std::span<double>(along_residuals, n), std::less<double>());
  sort_small(std::span<double>(cross_magnitudes, n), std::less<double>());
  const double floor = samples.noise_floors[indices[n - 1]];
  fit.sigma_along = std::max(MAD_TO_SIGMA * along_residuals[n / 2], floor);
  fit.sigma_cross = std::max(MAD_TO_SIGMA * cross_magnitudes[n / 2], floor);
  fit.newest_along_track = lambda[n - 1];
  for (std::size_t i = 0; i < n; ++i) {
    fit.along_track_spread = std::max(fit.along_track_spread, std::abs(lambda[i] - fit.newest_along_track));
  }
  return fit;
}

std::optional<double> studentized_motion_residual(const MotionFitSamples& samples, std::span<const std::size_t> members,
                                                  std::size_t candidate, double line_model_divisor) {
  const std::size_t k = std::min(members.size(), STUDENTIZING_MEMBERS);
  auto fit = fit_great_circle_motion(samples, members.subspan(members.size() - k));
  if (!fit) return std::nullopt;
  return studentized_residual_of_fit(samples, *fit, candidate, line_model_divisor, 30.0);
}

double studentized_residual_of_fit(const MotionFitSamples& samples, const GreatCircleMotionFit& fit,
                                   std::size_t candidate, double line_model_divisor, double quadratic_model_divisor) {
  const double dt = samples.times[candidate] - fit.reference_time;
  const double tau = dt / 60.0;
  const double rate = std::abs(fit.coefficients[1]) / 60.0;
  // A quadratic already follows the curvature a linear fit misses, so its model error is smaller.
  const double q = model_error(rate, dt) / (fit.coefficient_count == 3 ? quadratic_model_divisor : line_model_divisor);
  return InstantResidual::residual(samples, fit, candidate, fit.along_track_at(tau), fit.leverage(tau), q);
}

InstantResidual::InstantResidual(const GreatCircleMotionFit& fit, double dt, double line_model_divisor,
                                 double quadratic_model_divisor)
    : fit_(fit) {
  const double tau = dt / 60.0;
  p_ = fit.along_track_at(tau);
  h_ = fit.leverage(tau);
  const double rate = std::abs(fit.coefficients[1]) / 60.0;
  q_ = model_error(rate, dt) / (fit.coefficient_count == 3 ? quadratic_model_divisor : line_model_divisor);
  predicted_ = std::cos(p_) * fit.e1 + std::sin(p_) * fit.e2;
  heading_ = std::cos(p_) * fit.e2 - std::sin(p_) * fit.e1;
}

double InstantResidual::operator()(const MotionFitSamples& samples, std::size_t candidate) const {
  return residual(samples, fit_, candidate, p_, h_, q_);
}

double InstantResidual::residual(const MotionFitSamples& samples, const GreatCircleMotionFit& fit,
                                 std::size_t candidate, double p, double h, double q) {
  const Eigen::Vector3d& uc = samples.directions[candidate];
  const double lambda_c = p + wrap(std::atan2(fit.e2.dot(uc), fit.e1.dot(uc)) - p);
  const double ra = lambda_c - p;
  const double rc = clamped_asin(fit.pole.dot(uc));
  const double w = std::abs(lambda_c - fit.newest_along_track) / std::max(fit.along_track_spread, 1e-9) + 1.0;
  const double s = samples.noise_floors[candidate];
  return std::sqrt(ra * ra / (q * q + fit.sigma_along * fit.sigma_along * (h + 1.0) + s * s) +
                   rc * rc / ((0.3 * q) * (0.3 * q) + w * w * fit.sigma_cross * fit.sigma_cross + s * s));
}

bool InstantResidual::surely_beyond(const MotionFitSamples& samples, std::size_t candidate, double z,
                                    double floor) const {
  const GreatCircleMotionFit& fit = fit_;
  if (!(z == bounds_z_ && floor == bounds_floor_)) {
    // Within z, the along-track offset is at most z times its scale, which bounds the weight w.
    const double q = q_;
    const double along = z * std::sqrt(q * q + fit.sigma_along * fit.sigma_along * (h_ + 1.0) + floor * floor);
    const double w = (std::abs(p_ - fit.newest_along_track) + along) / std::max(fit.along_track_spread, 1e-9) + 1.0;
    const double widest = (0.3 * q) * (0.3 * q) + w * w * fit.sigma_cross * fit.sigma_cross + floor * floor;
    // Margins keep rounding from rejecting what the residual itself would accept.
    const double cross_limit = std::sqrt(z * z * widest * (1.0 + 1e-9) + 1e-300);
    heading_limit_ = along < 0.5 * std::numbers::pi ? std::sin(along) * (1.0 + 1e-9) + 1e-15
                                                    : std::numeric_limits<double>::infinity();
    // The cross-track angle rc is off by more than the limit where the sine of it is, by more than
    // a rounding: no arc sine is worked out for the many far off the circle. A direction within a
    // rounding of the limit is left to the residual itself.
    cross_sine_limit_ = cross_limit < 0.5 * std::numbers::pi ? std::sin(cross_limit) * (1.0 + 1e-9) + 1e-15
                                                             : std::numeric_limits<double>::infinity();
    bounds_z_ = z;
    bounds_floor_ = floor;
  }
  const Eigen::Vector3d& u = samples.directions[candidate];
  // Off the circle by the angle rc and along it by ra from the prediction, a direction has the
  // components cos(rc)·sin(ra) along the heading and cos(rc)·cos(ra) towards the prediction:
  // within a quarter turn along the track neither needs an angle worked out.
  if (std::isfinite(heading_limit_) && (std::abs(heading_.dot(u)) > heading_limit_ || predicted_.dot(u) < -1e-12)) {
    return true;
  }
  return std::abs(fit.pole.dot(u)) > cross_sine_limit_;
}

namespace {

// The predicted angle along the circle and the widest offsets along and across it that a residual
// of at most z allows (no margin).
struct ResidualExtent {
  double p, along, cross;
};

ResidualExtent residual_extent(const GreatCircleMotionFit& fit, double time, double z, double floor,
                               double line_model_divisor, double quadratic_model_divisor) {
  const double dt = time - fit.reference_time;
  const double tau = dt / 60.0;
  const double p = fit.along_track_at(tau);
  const double h = fit.leverage(tau);
  const double rate = std::abs(fit.coefficients[1]) / 60.0;
  const double q = model_error(rate, dt) / (fit.coefficient_count == 3 ? quadratic_model_divisor : line_model_divisor);
  // Each term of the residual is at most z squared: the along-track offset bounds the weight of
  // the cross-track scatter.
  const double along = z * std::sqrt(q * q + fit.sigma_along * fit.sigma_along * (h + 1.0) + floor * floor);
  const double w = (std::abs(p - fit.newest_along_track) + along) / std::max(fit.along_track_spread, 1e-9) + 1.0;
  const double cross = z * std::sqrt((0.3 * q) * (0.3 * q) + w * w * fit.sigma_cross * fit.sigma_cross + floor * floor);
  return {p, along, cross};
}

}  // namespace

std::pair<Eigen::Vector3d, double> studentized_residual_cap(const GreatCircleMotionFit& fit, double time, double z,
                                                            double floor, double line_model_divisor,
                                                            double quadratic_model_divisor) {
  const auto [p, along, cross] = residual_extent(fit, time, z, floor, line_model_divisor, quadratic_model_divisor);
  // A detection lies no further from the predicted point than its two offsets together.
  return {std::cos(p) * fit.e1 + std::sin(p) * fit.e2, (along + cross) * (1.0 + 1e-9) + 1e-12};
}

ResidualStrip studentized_residual_strip(const GreatCircleMotionFit& fit, double time, double z, double floor,
                                         double line_model_divisor, double quadratic_model_divisor) {
  const auto [p, along, cross] = residual_extent(fit, time, z, floor, line_model_divisor, quadratic_model_divisor);
  // Along the circle from the predicted point, the offset is the residual's own along-track term
  // and the distance from the circle its cross-track term. Margins keep rounding from leaving out
  // what the residual itself would accept.
  return {std::cos(p) * fit.e1 + std::sin(p) * fit.e2, std::cos(p) * fit.e2 - std::sin(p) * fit.e1,
          along * (1.0 + 1e-9) + 1e-12, cross * (1.0 + 1e-9) + 1e-12};
}

bool within_coarse_gate(const MotionFitSamples& samples, const GreatCircleMotionFit& fit, std::size_t candidate) {
  const double dt = samples.times[candidate] - fit.reference_time;
  const double p = fit.along_track_at(dt / 60.0);
  const Eigen::Vector3d& uc = samples.directions[candidate];
  const double lambda_c = p + wrap(std::atan2(fit.e2.dot(uc), fit.e1.dot(uc)) - p);
  const double ra = lambda_c - p;
  const double rc = clamped_asin(fit.pole.dot(uc));
  const double w = std::abs(lambda_c - fit.newest_along_track) / std::max(fit.along_track_spread, 1e-9) + 1.0;
  const double e = model_error(std::abs(fit.coefficients[1]) / 60.0, dt) / 30.0;
  const double s = samples.noise_floors[candidate];
  return ra * ra / (s * s + fit.sigma_along * fit.sigma_along + e * e) +
             rc * rc / (s * s + w * w * fit.sigma_cross * fit.sigma_cross + (0.3 * e) * (0.3 * e)) <=
         COARSE_GATE_SQUARED;
}

std::optional<std::size_t> next_within_coarse_gate(const MotionFitSamples& samples, const GreatCircleMotionFit& fit,
                                                   std::span<const std::size_t> candidates, std::size_t& position) {
  while (position < candidates.size()) {
    const std::size_t candidate = candidates[position++];
    if (within_coarse_gate(samples, fit, candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<std::optional<AnglesTrackletFit>, Error> fit_angles_tracklet(std::span<const Observation> observations,
                                                                           const TrackletFit& tracklet_fit) {
  if (observations.empty()) return std::optional<AnglesTrackletFit>{};
  MotionFitSamples samples;
  const std::size_t n = observations.size();
  samples.times.resize(n);
  samples.noise_floors.resize(n);
  auto directions = line_of_sight_unit_vectors(observations);
  if (!directions) return std::unexpected(std::move(directions.error()));
  samples.directions = std::move(*directions);
  std::vector<std::size_t> indices(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto offset = subtraction_seconds(observations[i].epoch(), observations[0].epoch());
    if (!offset) return std::unexpected(std::move(offset.error()));
    samples.times[i] = *offset;
    samples.noise_floors[i] = angular_noise_floor(observations[i]);
    indices[i] = i;
  }
  auto fit = fit_great_circle_motion(samples, indices);
  if (!fit) return std::optional<AnglesTrackletFit>{};
  auto reference_offset = subtraction_seconds(tracklet_fit.epoch, observations[0].epoch());
  if (!reference_offset) return std::unexpected(std::move(reference_offset.error()));
  AnglesTrackletFit out;
  out.reference_offset = *reference_offset;
  const double a = (out.reference_offset - fit->reference_time) / 60.0;
  std::array<double, 3> g{0.0, 1.0 / 60.0, 0.0};
  if (fit->coefficient_count == 3) {
    out.rate = std::abs(fit->coefficients[1] + 2.0 * fit->coefficients[2] * a) / 60.0;
    g[2] = 2.0 * a / 60.0;
  } else {
    out.rate = std::abs(fit->coefficients[1]) / 60.0;
  }
  out.rate_variance = fit->sigma_along * fit->sigma_along * squared_solve(*fit, g);
  const double cd = std::cos(tracklet_fit.declination);
  out.reference_direction =
      Eigen::Vector3d(cd * std::cos(tracklet_fit.right_ascension), cd * std::sin(tracklet_fit.right_ascension),
                      std::sin(tracklet_fit.declination));
  out.fit = *fit;
  return std::optional<AnglesTrackletFit>(std::move(out));
}

MotionFitComparison evaluate_tracklet_fit(const AnglesTrackletFit& self, const AnglesTrackletFit& other, double dt) {
  const GreatCircleMotionFit& f = self.fit;
  const bool has_coefficients = f.coefficient_count >= 2;
  const double tau = (dt + self.reference_offset - f.reference_time) / 60.0;
  const double p = has_coefficients ? f.along_track_at(tau) : 0.0;
  const Eigen::Vector3d& d = other.reference_direction;
  const double lambda = p + wrap(std::atan2(f.e2.dot(d), f.e1.dot(d)) - p);
  MotionFitComparison out;
  out.along_residual = std::abs(lambda - p);
  out.cross_residual = std::abs(clamped_asin(f.pole.dot(d)));
  const double leverage = has_coefficients ? 1.0 + f.leverage(tau) : 1.0;
  const double w = std::abs(lambda - f.newest_along_track) / std::max(f.along_track_spread, 1e-9) + 1.0;
  const double n_other = static_cast<double>(std::max<std::size_t>(other.fit.sample_count, 1));
  out.along_variance =
      leverage * f.sigma_along * f.sigma_along + other.fit.sigma_along * other.fit.sigma_along / n_other;
  out.cross_variance = w * w * f.sigma_cross * f.sigma_cross + other.fit.sigma_cross * other.fit.sigma_cross / n_other;
  out.rate = self.rate;
  out.other_rate = other.rate;
  out.rate_variance = self.rate_variance + other.rate_variance;
  return out;
}

}  // namespace nv
