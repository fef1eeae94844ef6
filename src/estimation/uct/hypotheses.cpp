/*
 * Turns one tracklet fit into a cloud of candidate orbit states with covariances. A radar or
 * bistatic fit that has a range yields a single state; otherwise ranges and range rates that
 * satisfy the orbit bounds are sampled, and each sampled pair completes the measured direction and
 * its rates to a position and velocity. The geometry object is built once per fit, brackets the
 * range, optionally narrows it with a curvature gate, and passes sampled points through
 * `is_admissible`. A separate function condenses hypotheses into a mean orbit normal and an
 * angular radius.
 */
#include "estimation/uct/hypotheses.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>

#include "estimation/uct/grouping_config.hpp"

namespace nv {

namespace {

Eigen::Vector3d eigen(const CartesianVector& v) { return {v.x, v.y, v.z}; }
CartesianVector cartesian(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

bool usable_determinant(double det) {
  // Anything below the smallest normal double counts as singular, because dividing by it could
  // overflow.
  return std::isfinite(det) && std::fabs(det) >= std::numeric_limits<double>::min();
}

// The (angle, rate) block of a fit covariance, when finite.
bool finite_angle_block(const Matrix3& c) {
  return std::isfinite(c[0][0]) && std::isfinite(c[0][1]) && std::isfinite(c[1][0]) && std::isfinite(c[1][1]);
}

// Rate and acceleration variances that a curvature statistic can use.
bool usable_rate_acceleration(const Matrix3& c) {
  const double rate = c[1][1], acceleration = c[2][2], cross = c[1][2];
  // Demands a positive semi-definite rate and acceleration block. NaN fails these comparisons, so
  // no separate test is needed.
  return acceleration > 0.0 && rate >= 0.0 && rate * acceleration >= cross * cross;
}

// Either step can fail, for the frame or for the matrix; both end in an empty result, on which the
// callers leave that hypothesis out.
std::optional<CovarianceMatrix> inertial_covariance(Eigen::MatrixXd matrix, ReferenceFrame frame) {
  auto type = CovarianceType::inertial(frame);
  if (!type) return std::nullopt;
  auto covariance = CovarianceMatrix::try_new(std::move(matrix), *type);
  if (!covariance) return std::nullopt;
  return std::move(*covariance);
}

}  // namespace

// Mirrors the digits of `index` in the given base around the radix point, giving a value in [0,
// 1). Index 6 in base 2 is 110, which becomes 0.011: 0 × 0.5 + 1 × 0.25 + 1 × 0.125 = 0.375.
double radical_inverse(std::uint64_t index, std::uint64_t base) {
  // Dividing the digit weight by the base at each digit (rather than multiplying by a rounded
  // reciprocal) keeps the weights as exact as the base allows.
  const double b = static_cast<double>(base);
  double result = 0.0;
  double factor = 1.0 / b;
  while (index > 0) {
    result += static_cast<double>(index % base) * factor;
    index /= base;
    factor /= b;
  }
  return result;
}

AdmissibleRegionGeometry::AdmissibleRegionGeometry(const TrackletFit& fit, const ARBounds& bounds, double mu)
    : mu_(mu), bounds_(bounds) {
  observer_position_ = eigen(fit.observer_state.position);
  // A missing velocity counts as zero here; `hypothesize_state_from_tracklet_fit` returns before
  // building the geometry in that case.
  observer_velocity_ = fit.observer_state.velocity ? eigen(*fit.observer_state.velocity) : Eigen::Vector3d::Zero();
  alpha_ = fit.right_ascension;
  delta_ = fit.declination;
  alpha_dot_ = fit.right_ascension_rate;
  delta_dot_ = fit.declination_rate;
  const double ca = std::cos(alpha_), sa = std::sin(alpha_);
  cos_delta_ = std::cos(delta_);
  sin_delta_ = std::sin(delta_);
  u_ = {cos_delta_ * ca, cos_delta_ * sa, sin_delta_};
  // The time derivative of the line of sight `u_` under the fitted angle rates, by the chain rule.
  u_dot_ = {-alpha_dot_ * cos_delta_ * sa - delta_dot_ * sin_delta_ * ca,
            alpha_dot_ * cos_delta_ * ca - delta_dot_ * sin_delta_ * sa, delta_dot_ * cos_delta_};
  // The floor keeps the inverse finite when the line of sight points at a pole.
  inv_cos2_ = 1.0 / std::max(cos_delta_ * cos_delta_, 1e-12);

  const auto k = bounds.curvature_k_sigma;
  // From here on only the curvature gate is prepared. Each early return skips the assignment of
  // `gate_on_` at the end, so a fit lacking an acceleration, a covariance or the observer's
  // acceleration is judged by the orbit bounds alone.
  if (!(k && std::isfinite(*k) && *k > 0.0)) return;
  if (!fit.right_ascension_acceleration || !fit.declination_acceleration || !fit.right_ascension_covariance ||
      !fit.declination_covariance || !fit.observer_acceleration) {
    return;
  }
  const Matrix3& ra = *fit.right_ascension_covariance;
  const Matrix3& dec = *fit.declination_covariance;
  if (!usable_rate_acceleration(ra) || !usable_rate_acceleration(dec)) return;
  // Unit vectors towards increasing right ascension and declination, both perpendicular to the
  // line of sight.
  const Eigen::Vector3d e_alpha(-sa, ca, 0.0);
  const Eigen::Vector3d e_delta(-sin_delta_ * ca, -sin_delta_ * sa, cos_delta_);
  const Eigen::Vector3d a = eigen(*fit.observer_acceleration);
  k2_ = *k * *k;
  alpha_ddot_fit_ = *fit.right_ascension_acceleration;
  delta_ddot_fit_ = *fit.declination_acceleration;
  var_alpha_dot_ = ra[1][1];
  var_alpha_ddot_ = ra[2][2];
  cov_alpha_ = ra[1][2];
  var_delta_dot_ = dec[1][1];
  var_delta_ddot_ = dec[2][2];
  cov_delta_ = dec[1][2];
  // These projections do not depend on range or range rate, so they are computed once and reused
  // for every prediction.
  r_e_alpha_ = observer_position_.dot(e_alpha);
  r_e_delta_ = observer_position_.dot(e_delta);
  a_e_alpha_ = a.dot(e_alpha);
  a_e_delta_ = a.dot(e_delta);
  const double coefficients[] = {k2_,
                                 alpha_ddot_fit_,
                                 delta_ddot_fit_,
                                 var_alpha_dot_,
                                 var_alpha_ddot_,
                                 cov_alpha_,
                                 var_delta_dot_,
                                 var_delta_ddot_,
                                 cov_delta_,
                                 r_e_alpha_,
                                 r_e_delta_,
                                 a_e_alpha_,
                                 a_e_delta_,
                                 cos_delta_,
                                 sin_delta_,
                                 alpha_dot_,
                                 delta_dot_,
                                 inv_cos2_,
                                 observer_position_.squaredNorm()};
  // One non-finite coefficient would spoil the statistic at every point, so the gate is then not
  // used at all.
  gate_on_ = std::all_of(std::begin(coefficients), std::end(coefficients), [](double c) { return std::isfinite(c); });
}

RangeInterval AdmissibleRegionGeometry::range_interval() const {
  const double r_p = AR_EARTH_RADIUS + bounds_.perigee_altitude_min;
  const double r_a = AR_EARTH_RADIUS + bounds_.apogee_altitude_max;
  // A point at range rho lies at squared geocentric distance rho² + 2·b·rho + c. Setting that
  // equal to a sphere's radius squared gives the crossings -b ± sqrt(b² - c + radius²), which the
  // steps below use for the perigee and apogee spheres.
  const double b = u_.dot(observer_position_);
  const double c = observer_position_.squaredNorm();
  const double apogee_discriminant = b * b - c + r_a * r_a;
  double rho_max = AR_MAX_RANGE;
  if (apogee_discriminant >= 0.0) {
    // For an observer at AR_EARTH_RADIUS looking straight up, b² equals c, the root is r_a and the
    // far crossing is the maximum apogee altitude. A line that misses the sphere, or has it
    // behind, keeps AR_MAX_RANGE.
    const double far = std::sqrt(apogee_discriminant) - b;
    if (far > 0.0) rho_max = std::min(far, AR_MAX_RANGE);
  }
  double rho_min = 0.0;
  if (c < r_p * r_p) {
    // From inside the perigee sphere, points nearer than the exit crossing are below the lowest
    // allowed perigee, so the interval starts there.
    const double perigee_discriminant = b * b - c + r_p * r_p;
    if (perigee_discriminant >= 0.0) {
      const double exit = std::sqrt(perigee_discriminant) - b;
      if (exit > 0.0) rho_min = exit;
    }
  } else if (c > r_a * r_a && apogee_discriminant >= 0.0) {
    // From outside the apogee sphere the interval starts at the near crossing, or at the far one
    // when the near one is not ahead. An observer between the two spheres keeps a minimum of zero.
    const double root = std::sqrt(apogee_discriminant);
    if (-b - root > 0.0) {
      rho_min = -b - root;
    } else if (root - b > 0.0) {
      rho_min = root - b;
    }
  }
  // The order matters: the lower end is first pulled down to the upper, then the upper is raised,
  // so the interval is at least 1 wide even where the two met.
  rho_min = std::min(rho_min, rho_max);
  rho_max = std::max(rho_max, rho_min + 1.0);
  return {rho_min, rho_max};
}

std::optional<RangeInterval> AdmissibleRegionGeometry::range_rate_interval(double rho) const {
  const Eigen::Vector3d r = observer_position_ + rho * u_;
  const double r_norm = r.norm();
  // Too close to the Earth's centre the potential term below would blow up. The negated form also
  // turns NaN away.
  if (!(r_norm >= 1.0)) return std::nullopt;
  const Eigen::Vector3d w = observer_velocity_ + rho * u_dot_;
  const double uw = u_.dot(w);
  // With velocity w + rho_dot·u, a bound orbit needs rho_dot² + 2·uw·rho_dot + |w|² - 2·mu/r < 0.
  // This is that quadratic's discriminant over four; without a positive value no range rate gives
  // a bound orbit.
  const double d = uw * uw - w.squaredNorm() + 2.0 * mu_ / r_norm;
  if (!(d > 0.0 && std::isfinite(d))) return std::nullopt;
  const double root = std::sqrt(d);
  // The roots are the rates of zero energy, so only rates strictly between them are bound.
  // Clipping to the rate limit can leave nothing, which the next test reports as no interval.
  const double low = std::max(-uw - root, -AR_MAX_RANGE_RATE);
  const double high = std::min(root - uw, AR_MAX_RANGE_RATE);
  if (!std::isfinite(high) || !(low < high)) return std::nullopt;
  return RangeInterval{low, high};
}

bool inside_ar_bounds(const Eigen::Vector3d& r, const Eigen::Vector3d& v, const ARBounds& bounds, double mu) {
  const double r_norm = r.norm();
  if (!std::isfinite(r_norm)) return false;
  const double energy = 0.5 * v.squaredNorm() - mu / r_norm;
  // Only bound orbits go on; the negative energy also makes the semi-major axis below positive.
  if (!(std::isfinite(energy) && energy < 0.0)) return false;
  const double a = -mu / (2.0 * energy);
  const double h2 = r.cross(v).squaredNorm();
  // Rounding can push the term for a near-circular orbit slightly below zero, and the root of that
  // would be NaN.
  const double e = std::sqrt(std::max(1.0 - h2 / (mu * a), 0.0));
  if (!(std::isfinite(e) && e <= bounds.eccentricity_max)) return false;
  // Perigee and apogee distances are a(1 - e) and a(1 + e), compared with altitudes raised by the
  // Earth's radius.
  if (!(a * (1.0 - e) >= AR_EARTH_RADIUS + bounds.perigee_altitude_min)) return false;
  return a * (1.0 + e) <= AR_EARTH_RADIUS + bounds.apogee_altitude_max;
}

bool AdmissibleRegionGeometry::is_admissible(double rho, double rho_dot) const {
  if (!(std::isfinite(rho) && rho > 0.0 && std::isfinite(rho_dot))) return false;
  const Eigen::Vector3d r = observer_position_ + rho * u_;
  const Eigen::Vector3d v = observer_velocity_ + rho_dot * u_ + rho * u_dot_;
  if (!inside_ar_bounds(r, v, bounds_, mu_)) return false;
  // The curvature test runs last, on points that already satisfy the orbit bounds, and only while
  // the gate is on.
  return !gate_on_ || curvature_consistent(rho, rho_dot);
}

// Predicts the angular accelerations that two-body gravity and the observer's motion imply at this
// range and rate, plus their derivatives with respect to the two angle rates. The Jacobian takes
// its own range rate: `curvature_consistent` passes the same value twice, while `narrowed` fixes
// it at AR_MAX_RANGE_RATE so that the covariance does not change as the rate is varied.
AdmissibleRegionGeometry::Prediction AdmissibleRegionGeometry::predict(double rho, double rho_dot,
                                                                       double rho_dot_for_jacobian) const {
  // The squared geocentric distance, expanded using the unit length of `u_`.
  const double r2 = rho * rho + 2.0 * rho * u_.dot(observer_position_) + observer_position_.squaredNorm();
  const double r_norm = std::sqrt(r2);
  const double g = -mu_ / (r2 * r_norm);
  // The tangent is built from the floored inverse so that it too stays finite at a pole.
  const double tan_delta = sin_delta_ * cos_delta_ * inv_cos2_;
  Prediction p{};
  // The acceleration of the line of sight seen from the accelerating observer, projected on the
  // right-ascension and declination directions.
  p.alpha_ddot =
      (g * r_e_alpha_ - a_e_alpha_ - 2.0 * rho_dot * alpha_dot_ * cos_delta_) * cos_delta_ * inv_cos2_ / rho +
      2.0 * alpha_dot_ * delta_dot_ * tan_delta;
  p.delta_ddot = (g * r_e_delta_ - a_e_delta_ - 2.0 * rho_dot * delta_dot_) / rho -
                 alpha_dot_ * alpha_dot_ * sin_delta_ * cos_delta_;
  // Rows are right ascension and declination acceleration, columns are right ascension and
  // declination rate.
  p.j11 = -2.0 * rho_dot_for_jacobian / rho + 2.0 * delta_dot_ * tan_delta;
  p.j12 = 2.0 * alpha_dot_ * tan_delta;
  p.j21 = -2.0 * alpha_dot_ * sin_delta_ * cos_delta_;
  p.j22 = -2.0 * rho_dot_for_jacobian / rho;
  return p;
}

std::optional<std::array<double, 3>> AdmissibleRegionGeometry::innovation_covariance(const Prediction& p) const {
  // Cov(fit − prediction): the fitted accelerations' variances, the rate uncertainty carried
  // through the prediction, less twice the fit's own rate–acceleration covariance where the
  // prediction reads the rate of the same axis.
  const double s11 =
      var_alpha_ddot_ + p.j11 * p.j11 * var_alpha_dot_ + p.j12 * p.j12 * var_delta_dot_ - 2.0 * p.j11 * cov_alpha_;
  const double s22 =
      var_delta_ddot_ + p.j21 * p.j21 * var_alpha_dot_ + p.j22 * p.j22 * var_delta_dot_ - 2.0 * p.j22 * cov_delta_;
  const double s12 =
      p.j11 * p.j21 * var_alpha_dot_ + p.j12 * p.j22 * var_delta_dot_ - p.j21 * cov_alpha_ - p.j12 * cov_delta_;
  if (!(s11 > 0.0)) return std::nullopt;
  if (!usable_determinant(s11 * s22 - s12 * s12)) return std::nullopt;
  // Packed as variance, cross term, variance; the callers index the three in this order.
  return std::array<double, 3>{s11, s12, s22};
}

bool AdmissibleRegionGeometry::curvature_consistent(double rho, double rho_dot) const {
  const double r2 = rho * rho + 2.0 * rho * u_.dot(observer_position_) + observer_position_.squaredNorm();
  // Where the statistic cannot be computed the point passes, here and below: the gate rejects only
  // on a finite value above its limit.
  if (!(r2 >= 1.0) || !std::isfinite(r2)) return true;
  const Prediction p = predict(rho, rho_dot, rho_dot);
  const auto s = innovation_covariance(p);
  if (!s) return true;
  const double e1 = alpha_ddot_fit_ - p.alpha_ddot, e2 = delta_ddot_fit_ - p.delta_ddot;
  const double det = (*s)[0] * (*s)[2] - (*s)[1] * (*s)[1];
  // The squared Mahalanobis distance of the acceleration mismatch, with the 2 × 2 inverse written
  // out. It is compared with k squared, so k = 3 admits distances up to 9.
  const double d = (e1 * e1 * (*s)[2] - 2.0 * e1 * e2 * (*s)[1] + e2 * e2 * (*s)[0]) / det;
  return !std::isfinite(d) || d <= k2_;
}

// Scans evenly spaced ranges and keeps the stretch from the first to the last that passes. Failing
// ranges in between stay inside, which is harmless because `is_admissible` tests the sampled
// points again.
RangeInterval AdmissibleRegionGeometry::narrowed(RangeInterval interval) const {
  const double width = interval.high - interval.low;
  if (!gate_on_ || !std::isfinite(width) || width == 0.0) return interval;
  const double step = width / static_cast<double>(AR_CURVATURE_SCAN - 1);
  std::optional<double> lowest, highest;
  for (int n = 0; n < AR_CURVATURE_SCAN; ++n) {
    const double rho = interval.low + n * step;
    // The prediction divides by the range, so a start at zero is skipped.
    if (rho <= 0.0) continue;
    bool passes = true;
    const double r2 = rho * rho + 2.0 * rho * u_.dot(observer_position_) + observer_position_.squaredNorm();
    if (r2 >= 1.0 && std::isfinite(r2)) {
      // The range rate is free here: the innovation is linear in it, so take its minimum.
      const Prediction p0 = predict(rho, 0.0, AR_MAX_RANGE_RATE);
      if (const auto s = innovation_covariance(p0)) {
        const double det = (*s)[0] * (*s)[2] - (*s)[1] * (*s)[1];
        const double i11 = (*s)[2] / det, i12 = -(*s)[1] / det, i22 = (*s)[0] / det;
        const double a0 = alpha_ddot_fit_ - p0.alpha_ddot, b0 = delta_ddot_fit_ - p0.delta_ddot;
        // The slopes of the mismatch in range rate x: it equals a0 + a1·x in right ascension and
        // b0 + b1·x in declination.
        const double a1 = 2.0 * alpha_dot_ / rho, b1 = 2.0 * delta_dot_ / rho;
        const double q00 = a0 * a0 * i11 + 2.0 * a0 * b0 * i12 + b0 * b0 * i22;
        const double q01 = a0 * a1 * i11 + (a0 * b1 + b0 * a1) * i12 + b0 * b1 * i22;
        const double q11 = a1 * a1 * i11 + 2.0 * a1 * b1 * i12 + b1 * b1 * i22;
        // The distance is the parabola q00 + 2·q01·x + q11·x², whose minimum is q00 - q01²/q11.
        // With 10, 4 and 2 that is 10 - 16/2 = 2. When both angle rates are zero the slopes vanish
        // and q00 stands for every x.
        const double d = q11 > 0.0 ? q00 - q01 * q01 / q11 : q00;
        passes = !std::isfinite(d) || d <= k2_;
      }
    }
    if (!passes) continue;
    if (!lowest) lowest = rho;
    highest = rho;
  }
  // If no scanned range passes, the interval stays whole and sampling decides.
  if (!lowest) return interval;
  // The true edge may lie between a passing and a failing scan point, so each end moves out one
  // step, but not beyond the original interval.
  return {std::max(*lowest - step, interval.low), std::min(*highest + step, interval.high)};
}

// Appends admissible points of a two-dimensional Halton sequence until `out` holds `target`
// particles, counting those already present. It gives up after AR_HALTON_PASS tries, so the result
// can fall short; the return value tells whether the target was reached.
bool AdmissibleRegionGeometry::halton_fill(std::vector<AdmissibleRegionParticle>& out, std::uint64_t target,
                                           double rho0, double rho_span, double rate0, double rate_span,
                                           bool rate_from_interval, RangeInterval) const {
  // Starts at 1 because index 0 maps to 0 in both bases, the corner of the box. Index 1 lands at
  // half the range span and a third of the rate span.
  for (std::uint64_t j = 1; j <= AR_HALTON_PASS && out.size() < target; ++j) {
    const double rho = rho0 + rho_span * radical_inverse(j, 2);
    double rho_dot;
    if (rate_from_interval) {
      // The rate limits change with range, so they are recomputed per point; a range without bound
      // orbits uses up its try.
      const auto rates = range_rate_interval(rho);
      if (!rates) continue;
      rho_dot = rates->low + radical_inverse(j, 3) * (rates->high - rates->low);
    } else {
      rho_dot = rate0 + rate_span * radical_inverse(j, 3);
    }
    if (is_admissible(rho, rho_dot)) out.push_back({rho, rho_dot, 1.0});
  }
  return out.size() >= target;
}

namespace {

struct Box {
  double rho_min, rho_max, rate_min, rate_max;
};

Box bounding_box(const std::vector<AdmissibleRegionParticle>& particles) {
  // Needs at least one particle; the callers test for an empty list first.
  Box box{particles[0][0], particles[0][0], particles[0][1], particles[0][1]};
  for (const auto& p : particles) {
    box.rho_min = std::min(box.rho_min, p[0]);
    box.rho_max = std::max(box.rho_max, p[0]);
    box.rate_min = std::min(box.rate_min, p[1]);
    box.rate_max = std::max(box.rate_max, p[1]);
  }
  return box;
}

}  // namespace

std::vector<AdmissibleRegionParticle> AdmissibleRegionGeometry::sample_quasi_monte_carlo(std::uint64_t n,
                                                                                         RangeInterval interval) const {
  std::vector<AdmissibleRegionParticle> out;
  // Capped at one pass, as a huge `n` would otherwise reserve memory the sampler cannot fill.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, AR_HALTON_PASS)));
  halton_fill(out, n, interval.low, interval.high - interval.low, 0.0, 0.0, true, interval);
  if (gate_on_ && !out.empty() && out.size() < n) {
    // The gate can leave a thin sliver that the first pass found only a few times: sample the
    // neighbourhood of what it found.
    const Box box = bounding_box(out);
    // The minimum spans give a box with some area even when only one point was found.
    const double span_rho = std::max(box.rho_max - box.rho_min, 1.0);
    const double span_rate = std::max(box.rate_max - box.rate_min, 0.01);
    // Widens the box by a quarter of its span on each side: found ranges from 1000 to 1400 are
    // searched again from 900 to 1500. The new points join those of the first pass.
    halton_fill(out, n, box.rho_min - 0.25 * span_rho, 1.5 * span_rho, box.rate_min - 0.25 * span_rate, 1.5 * span_rate,
                false, interval);
  }
  return out;
}

std::vector<AdmissibleRegionParticle> AdmissibleRegionGeometry::sample(const AdmissibleRegionSampling& sampling,
                                                                       RangeInterval interval) const {
  using S = AdmissibleRegionSampling;
  if (const auto* q = sampling.get_if<S::QuasiMonteCarlo>()) return sample_quasi_monte_carlo(q->n_particles, interval);
  if (const auto* g = sampling.get_if<S::Grid>()) {
    std::vector<AdmissibleRegionParticle> out;
    if (g->n_rho == 0 || g->n_rho_dot == 0) return out;
    // Both ends of the interval are grid points; a single range sits at the low end and avoids
    // dividing by zero.
    const double spacing = g->n_rho == 1 ? 0.0 : (interval.high - interval.low) / static_cast<double>(g->n_rho - 1);
    // The grid stops at the point budget a grouping configuration allows, whatever its counts.
    std::uint64_t points = 0;
    for (std::uint64_t i = 0; i < g->n_rho && points < MAX_SAMPLING_POINTS; ++i) {
      const double rho = interval.low + static_cast<double>(i) * spacing;
      const auto rates = range_rate_interval(rho);
      if (!rates) {
        // A range without bound orbits still spends its row of the budget. The cap on the amount
        // added keeps the sum from overflowing.
        points += std::min(g->n_rho_dot, MAX_SAMPLING_POINTS);
        continue;
      }
      // The budget counts points tested, not points admitted, so it bounds the work even when
      // nothing passes.
      for (std::uint64_t k = 0; k < g->n_rho_dot && points < MAX_SAMPLING_POINTS; ++k, ++points) {
        const double rho_dot = g->n_rho_dot == 1 ? rates->low
                                                 : rates->low + static_cast<double>(k) * (rates->high - rates->low) /
                                                                    static_cast<double>(g->n_rho_dot - 1);
        if (is_admissible(rho, rho_dot)) out.push_back({rho, rho_dot, 1.0});
      }
    }
    return out;
  }
  const auto* a = sampling.get_if<S::Adaptive>();
  auto out = sample_quasi_monte_carlo(a->coarse_particles, interval);
  if (a->refinement_particles > 0 && !out.empty()) {
    const Box box = bounding_box(out);
    const double span_rho = std::max(box.rho_max - box.rho_min, 1.0);
    const double span_rate = std::max(box.rate_max - box.rate_min, 0.01);
    // Refinement comes on top of what the coarse pass found, limited to one pass: 80 particles
    // found and 50 requested make a target of 130.
    const std::uint64_t target = out.size() + std::min(a->refinement_particles, AR_HALTON_PASS);
    // Refines within the box as found, without the margin used for the gate's second pass.
    halton_fill(out, target, box.rho_min, span_rho, box.rate_min, span_rate, false, interval);
  }
  return out;
}

AdmissibleRegion admissible_region_range_bounds(const TrackletFit& fit, const ARBounds& bounds,
                                                const AdmissibleRegionSampling& sampling, double mu) {
  AdmissibleRegionGeometry geometry(fit, bounds, mu);
  const RangeInterval interval = geometry.range_interval();
  AdmissibleRegion region{fit.epoch, bounds, {}};
  if (geometry.gate_on()) {
    // The narrowed interval is used only with the gate on; the fallback below samples the full
    // one. The region can still be empty if the plain bounds admit nothing.
    region.particles = geometry.sample(sampling, geometry.narrowed(interval));
    if (!region.particles.empty()) return region;
    // A gate too tight for the fit never empties the region: fall back to the plain bounds.
    geometry.disable_gate();
  }
  region.particles = geometry.sample(sampling, interval);
  return region;
}

HypothesisCloud angles_only_state_hypothesis(const TrackletFit& fit,
                                             std::span<const AdmissibleRegionParticle> particles,
                                             double range_sigma_default, double range_rate_sigma_default) {
  HypothesisCloud cloud{fit.epoch, {}};
  cloud.hypotheses.reserve(particles.size());
  const ReferenceFrame frame = fit.observer_state.reference_frame;
  const Eigen::Vector3d big_r = eigen(fit.observer_state.position);
  const Eigen::Vector3d big_v =
      fit.observer_state.velocity ? eigen(*fit.observer_state.velocity) : Eigen::Vector3d::Zero();
  const double ca = std::cos(fit.right_ascension), sa = std::sin(fit.right_ascension);
  const double cd = std::cos(fit.declination), sd = std::sin(fit.declination);
  const double ad = fit.right_ascension_rate, dd = fit.declination_rate;
  const Eigen::Vector3d u(cd * ca, cd * sa, sd);
  // Partial derivatives of the line of sight: `_a` stands for right ascension and `_d` for
  // declination. The second derivative in declination is just -u, which is why `u_dot_d` ends in
  // `- dd * u`.
  const Eigen::Vector3d u_a(-cd * sa, cd * ca, 0.0);
  const Eigen::Vector3d u_d(-sd * ca, -sd * sa, cd);
  const Eigen::Vector3d u_aa(-cd * ca, -cd * sa, 0.0);
  const Eigen::Vector3d u_ad(sd * sa, -sd * ca, 0.0);
  const Eigen::Vector3d u_dot = ad * u_a + dd * u_d;
  const Eigen::Vector3d u_dot_a = ad * u_aa + dd * u_ad;
  const Eigen::Vector3d u_dot_d = ad * u_ad - dd * u;

  // Without finite angle and rate covariances on both axes, every hypothesis gets the fixed
  // diagonal covariance instead.
  const bool propagate = fit.right_ascension_covariance && fit.declination_covariance &&
                         finite_angle_block(*fit.right_ascension_covariance) &&
                         finite_angle_block(*fit.declination_covariance);
  double range_sigma = range_sigma_default, range_rate_sigma = range_rate_sigma_default;
  if (propagate && particles.size() >= 2) {
    double rho_lo = particles[0][0], rho_hi = particles[0][0], rate_lo = particles[0][1], rate_hi = particles[0][1];
    for (const auto& p : particles) {
      rho_lo = std::min(rho_lo, p[0]);
      rho_hi = std::max(rho_hi, p[0]);
      rate_lo = std::min(rate_lo, p[1]);
      rate_hi = std::max(rate_hi, p[1]);
    }
    // Each particle stands for a share of the sampled region, so its sigma shrinks with the cloud:
    // 100 particles spread over a range of 5000 get 5000 / 10 = 500. A zero or non-finite spread
    // keeps the default.
    const double root_n = std::sqrt(static_cast<double>(particles.size()));
    const double rho_spread = rho_hi - rho_lo, rate_spread = rate_hi - rate_lo;
    if (rho_spread > 0.0 && std::isfinite(rho_spread)) range_sigma = rho_spread / root_n;
    if (rate_spread > 0.0 && std::isfinite(rate_spread)) range_rate_sigma = rate_spread / root_n;
  }
  Eigen::Matrix<double, 6, 6> sigma = Eigen::Matrix<double, 6, 6>::Zero();
  if (propagate) {
    const Matrix3& ra = *fit.right_ascension_covariance;
    const Matrix3& dec = *fit.declination_covariance;
    sigma(0, 0) = range_sigma * range_sigma;
    sigma(1, 1) = range_rate_sigma * range_rate_sigma;
    // The state order puts an angle and its own rate two places apart, so right ascension fills
    // rows 2 and 4 and declination 3 and 5. Terms between the two axes stay zero.
    sigma(2, 2) = ra[0][0];
    sigma(2, 4) = ra[0][1];
    sigma(4, 2) = ra[1][0];
    sigma(4, 4) = ra[1][1];
    sigma(3, 3) = dec[0][0];
    sigma(3, 5) = dec[0][1];
    sigma(5, 3) = dec[1][0];
    sigma(5, 5) = dec[1][1];
  }
  const double pos_var = range_sigma_default * range_sigma_default;
  const double vel_var = range_rate_sigma_default * range_rate_sigma_default;

  for (const auto& particle : particles) {
    const double rho = particle[0], rho_dot = particle[1];
    const Eigen::Vector3d r = big_r + rho * u;
    const Eigen::Vector3d v = big_v + rho_dot * u + rho * u_dot;
    Eigen::MatrixXd p(6, 6);
    if (propagate) {
      // Columns: ρ, ρ̇, α, δ, α̇, δ̇.
      Eigen::Matrix<double, 6, 6> j = Eigen::Matrix<double, 6, 6>::Zero();
      j.block<3, 1>(0, 0) = u;
      j.block<3, 1>(0, 2) = rho * u_a;
      j.block<3, 1>(0, 3) = rho * u_d;
      j.block<3, 1>(3, 0) = u_dot;
      j.block<3, 1>(3, 1) = u;
      j.block<3, 1>(3, 2) = rho_dot * u_a + rho * u_dot_a;
      j.block<3, 1>(3, 3) = rho_dot * u_d + rho * u_dot_d;
      j.block<3, 1>(3, 4) = rho * u_a;
      j.block<3, 1>(3, 5) = rho * u_d;
      const Eigen::Matrix<double, 6, 6> full = j * sigma * j.transpose();
      // Rounding leaves the product slightly asymmetric; averaging it with its transpose makes it
      // exactly symmetric.
      p = 0.5 * (full + full.transpose());
      // Skipped particles make the cloud shorter than the particle list, so positions in the two
      // need not correspond.
      if (!p.allFinite()) continue;
    } else {
      p = Eigen::MatrixXd::Zero(6, 6);
      p.diagonal() << pos_var, pos_var, pos_var, vel_var, vel_var, vel_var;
    }
    auto covariance = inertial_covariance(std::move(p), frame);
    if (!covariance) continue;
    CartesianState state{fit.epoch, cartesian(r), cartesian(v), std::nullopt, frame};
    cloud.hypotheses.push_back(Hypothesis{fit.epoch, std::move(state), std::move(*covariance), particle[2]});
  }
  return cloud;
}

HypothesisCloud hypothesize_state_from_tracklet_fit(const HypothesisSettings& settings, const TrackletFit& fit) {
  // Every hypothesis adds the observer's velocity to the target's motion relative to it; without
  // one (an observer off the ground given by position alone) there is no state to offer.
  if (!fit.observer_state.velocity) return HypothesisCloud{fit.epoch, {}};
  const bool ranging = fit.modality == TrackletModality::Radar || fit.modality == TrackletModality::Bistatic;
  // A ranging sensor whose fit has no range falls through to the sampled route below.
  if (ranging && fit.range) {
    HypothesisCloud cloud{fit.epoch, {}};
    const double ca = std::cos(fit.right_ascension), sa = std::sin(fit.right_ascension);
    const double cd = std::cos(fit.declination), sd = std::sin(fit.declination);
    const Eigen::Vector3d u(cd * ca, cd * sa, sd);
    const Eigen::Vector3d u_dot(-fit.right_ascension_rate * cd * sa - fit.declination_rate * sd * ca,
                                fit.right_ascension_rate * cd * ca - fit.declination_rate * sd * sa,
                                fit.declination_rate * cd);
    const auto [rho, rho_dot] = *fit.range;
    const Eigen::Vector3d r = eigen(fit.observer_state.position) + rho * u;
    const Eigen::Vector3d v = eigen(*fit.observer_state.velocity) + rho_dot * u + rho * u_dot;
    Eigen::MatrixXd p = Eigen::MatrixXd::Zero(6, 6);
    // Fixed variances: a sigma of 10 per position axis and 0.1 per velocity axis, whatever the
    // fit's own covariance.
    p.diagonal() << 100.0, 100.0, 100.0, 0.01, 0.01, 0.01;
    const ReferenceFrame frame = fit.observer_state.reference_frame;
    auto covariance = inertial_covariance(std::move(p), frame);
    if (!covariance) return cloud;
    CartesianState state{fit.epoch, cartesian(r), cartesian(v), std::nullopt, frame};
    cloud.hypotheses.push_back(Hypothesis{fit.epoch, std::move(state), std::move(*covariance), 1.0});
    return cloud;
  }
  const AdmissibleRegion region = admissible_region_range_bounds(fit, settings.bounds, settings.sampling, settings.mu);
  return angles_only_state_hypothesis(fit, region.particles, AR_DEFAULT_RANGE_SIGMA, AR_DEFAULT_RANGE_RATE_SIGMA);
}

std::optional<std::pair<Eigen::Vector3d, double>> hypothesis_orbit_plane_spread(
    std::span<const Hypothesis> hypotheses) {
  std::vector<Eigen::Vector3d> normals;
  normals.reserve(hypotheses.size());
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const auto& h : hypotheses) {
    if (!h.state.velocity) continue;
    const Eigen::Vector3d n = eigen(h.state.position).cross(eigen(*h.state.velocity));
    const double n2 = n.squaredNorm();
    // Purely radial motion has no orbit plane; its zero normal could not be scaled to unit length.
    if (n2 == 0.0 || !n.allFinite() || !std::isfinite(n2)) continue;
    normals.push_back(n / std::sqrt(n2));
    sum += normals.back();
  }
  if (normals.empty()) return std::nullopt;
  const double length = sum.norm();
  // Opposite normals can cancel out, and then there is no mean direction to measure from.
  if (length == 0.0 || !std::isfinite(length)) return std::nullopt;
  const Eigen::Vector3d mean = sum / length;
  double worst = 0.0;
  // Rounding can take the dot product of unit vectors just past 1, where `acos` returns NaN, hence
  // the clamp. The radius is the largest angle from the mean: two normals 20° apart give a mean
  // midway and a radius of 10°.
  for (const auto& n : normals) worst = std::max(worst, std::acos(std::clamp(n.dot(mean), -1.0, 1.0)));
  if (!std::isfinite(worst)) return std::nullopt;
  return std::pair{mean, worst};
}

}  // namespace nv
