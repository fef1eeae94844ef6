#include "math/gaussian_ball.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <Eigen/Eigenvalues>

#include "math/gauss_legendre.hpp"

namespace nv {
namespace {

constexpr int NODES = 64;
// The quadrature spans this many sigma of each integrated axis on either side of its mean: the
// mass beyond is below 1.6e-23.
constexpr double WINDOW_SIGMAS = 10.0;
// An eigenvalue below this fraction of the largest is rounding of a direction without spread.
constexpr double FLAT_VARIANCE = 1e-14;

using GaussLegendre = GaussLegendreRule<NODES>;

const GaussLegendre& rule() {
  static const GaussLegendre table = make_gauss_legendre_rule<NODES>();
  return table;
}

double lower_tail(double x) { return 0.5 * std::erfc(-x * std::numbers::sqrt2 / 2.0); }
double upper_tail(double x) { return 0.5 * std::erfc(x * std::numbers::sqrt2 / 2.0); }

// P(|y| ≤ h) and P(|y| > h) for y normal (mean, sigma > 0), h ≥ 0, without cancellation.
BallProbability interval(double mean, double sigma, double h) {
  const double a = (-h - mean) / sigma;
  const double b = (h - mean) / sigma;
  const double outside = lower_tail(a) + upper_tail(b);
  double inside;
  if (a > 0.0) {
    inside = upper_tail(a) - upper_tail(b);
  } else if (b < 0.0) {
    inside = lower_tail(b) - lower_tail(a);
  } else {
    inside = 1.0 - outside;
  }
  return {inside, outside};
}

// P(|y| ≤ h) for y normal (mean, sigma ≥ 0); a point when sigma is 0.
BallProbability chord(double mean, double sigma, double h) {
  if (!(h >= 0.0)) return {0.0, 1.0};
  if (sigma == 0.0) return std::abs(mean) <= h ? BallProbability{1.0, 0.0} : BallProbability{0.0, 1.0};
  return interval(mean, sigma, h);
}

// E over y normal (mean, sigma) of inner(y, √(s − y²)) on the chord |y| ≤ √s, with the mass off the
// chord counted outside. inner(y, h) gives the conditional (inside, outside) at y.
template <class Inner>
BallProbability integrate(double mean, double sigma, double s, const Inner& inner) {
  if (!(s >= 0.0)) return {0.0, 1.0};
  if (sigma == 0.0) {
    if (mean * mean > s) return {0.0, 1.0};
    return inner(mean, std::sqrt(s - mean * mean));
  }
  const double half = std::sqrt(s);
  BallProbability total = chord(mean, sigma, half);
  total.inside = 0.0;  // the off-chord mass stays in `outside`; the chord's share is summed below
  const double lo = std::max(-half, mean - WINDOW_SIGMAS * sigma);
  const double hi = std::min(half, mean + WINDOW_SIGMAS * sigma);
  if (!(lo < hi) || half == 0.0) return total;
  // y = √s·sin θ: the chord's edge, where √(s − y²) has an infinite slope, becomes smooth.
  const double t0 = std::asin(std::clamp(lo / half, -1.0, 1.0));
  const double t1 = std::asin(std::clamp(hi / half, -1.0, 1.0));
  const double centre = 0.5 * (t0 + t1);
  const double width = 0.5 * (t1 - t0);
  const GaussLegendre& g = rule();
  const double norm = 1.0 / (sigma * std::sqrt(2.0 * std::numbers::pi));
  for (int i = 0; i < NODES; ++i) {
    const double theta = centre + width * g.nodes[i];
    const double y = half * std::sin(theta);
    const double h = half * std::cos(theta);
    const double u = (y - mean) / sigma;
    const double weight = g.weights[i] * width * half * std::cos(theta) * norm * std::exp(-0.5 * u * u);
    const BallProbability at = inner(y, h);
    total.inside += weight * at.inside;
    total.outside += weight * at.outside;
  }
  return total;
}

}  // namespace

BallProbability gaussian_ball_probability(const Eigen::Vector3d& mean, const Eigen::Matrix3d& covariance,
                                          double radius) {
  if (!mean.allFinite() || !covariance.allFinite() || std::isnan(radius)) return {NAN, NAN};
  if (radius < 0.0) return {0.0, 1.0};
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> principal(covariance);
  // Ascending: axis 2 carries the largest spread and is taken in closed form.
  Eigen::Vector3d variance = principal.eigenvalues();
  const double largest = variance(2);
  if (!(largest > 0.0)) return mean.norm() <= radius ? BallProbability{1.0, 0.0} : BallProbability{0.0, 1.0};
  Eigen::Vector3d sigma;
  for (int i = 0; i < 3; ++i) sigma(i) = variance(i) > FLAT_VARIANCE * largest ? std::sqrt(variance(i)) : 0.0;
  const Eigen::Vector3d m = principal.eigenvectors().transpose() * mean;
  const double r2 = radius * radius;
  const auto innermost = [&](double, double h) { return chord(m(2), sigma(2), h); };
  const auto middle = [&](double, double h) { return integrate(m(1), sigma(1), h * h, innermost); };
  BallProbability p = integrate(m(0), sigma(0), r2, middle);
  p.inside = std::clamp(p.inside, 0.0, 1.0);
  p.outside = std::clamp(p.outside, 0.0, 1.0);
  return p;
}

}  // namespace nv
