// How the Foster probability moves with the size of the covariance: a log-spaced sweep of the
// variance scale k (k·(Σ_A + Σ_B)), the maximum refined by golden-section search, and the
// dilution flag when the maximum lies below the nominal scale.
#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"
#include "events/probability_of_collision/probability_of_collision.hpp"

namespace nv {

namespace {

// The inverse golden ratio g satisfies g·g = 1 − g, so an interior point of one bracket falls on
// an interior point of the next and its value can be reused.
constexpr double GOLDEN = 0.6180339887498948;
// Each step keeps 0.618 of the bracket, so 60 steps shrink it by about 3e-13.
constexpr int GOLDEN_ITERATIONS = 60;

// k multiplies variances, so the standard deviations grow with its square root: k = 4 doubles
// them.
Matrix3Entries scaled(const Matrix3Entries& sigma, double k) {
  Matrix3Entries out = sigma;
  for (double& x : out) x *= k;
  return out;
}

}  // namespace

std::expected<PcSensitivity, Error> pc_sensitivity_sweep(const CartesianState& a, const CartesianState& b,
                                                         const CovarianceMatrix& cov_a, const CovarianceMatrix& cov_b,
                                                         double hbr_a_m, double hbr_b_m,
                                                         const PcSensitivitySettings& settings) {
  // This has to come first: covariance_position_block relies on the check for at least six rows.
  if (auto checked = check_pc_inputs(a, b, cov_a.dimension(), cov_a.covariance_type(), cov_b.dimension(),
                                     cov_b.covariance_type(), hbr_a_m, hbr_b_m);
      !checked)
    return std::unexpected(checked.error());
  Matrix3Entries sigma = covariance_position_block(cov_a);
  const Matrix3Entries sigma_b = covariance_position_block(cov_b);
  for (std::size_t i = 0; i < sigma.size(); ++i) sigma[i] += sigma_b[i];
  if (!a.velocity) return std::unexpected(Error::invalid_argument("state_a must have a velocity"));
  if (!b.velocity) return std::unexpected(Error::invalid_argument("state_b must have a velocity"));
  const CartesianVector r = b.position - a.position;
  const CartesianVector v = *b.velocity - *a.velocity;
  // Metres to km: two 5 m radii give 0.01 km.
  const double radius = (hbr_a_m + hbr_b_m) / 1000.0;

  const double lo = settings.scale_min;
  const double hi = settings.scale_max;
  // The negated comparisons here and below also refuse NaN. An infinite scale_max passes them and
  // is stopped by the point limit.
  if (!(lo > 0.0))
    return std::unexpected(
        Error::invalid_argument(fmt::format("scale_min must be positive; got {}", format_display(lo))));
  if (!(hi > lo))
    return std::unexpected(Error::invalid_argument(
        fmt::format("scale_max ({}) must exceed scale_min ({})", format_display(hi), format_display(lo))));
  if (settings.samples_per_decade < 4)
    return std::unexpected(Error::invalid_argument(
        fmt::format("samples_per_decade must be at least 4; got {}", settings.samples_per_decade)));
  if (!(lo <= 1.0 && 1.0 <= hi))
    return std::unexpected(Error::invalid_argument(
        fmt::format("scale range [{}, {}] must include 1.0 (the dilution flag is defined relative to nominal)",
                    format_display(lo), format_display(hi))));

  const double l0 = std::log10(lo);
  const double span = std::log10(hi / lo);
  // With the defaults the span is 2 decades at 40 per decade: 80 intervals, 81 points and a step
  // of 0.025.
  const double intervals = std::round(span * static_cast<double>(settings.samples_per_decade));
  // Refused before the grid exists: an infinite span or a huge density would ask for more
  // points than memory holds.
  if (!(intervals + 1.0 <= static_cast<double>(MAX_PC_SENSITIVITY_POINTS)))
    return std::unexpected(
        Error::invalid_argument(fmt::format("a sensitivity grid of {} points exceeds the limit of {} points",
                                            format_display(intervals + 1.0), MAX_PC_SENSITIVITY_POINTS)));
  // A narrow range can round to zero intervals; at least two points keep the step's divisor from
  // being zero.
  const std::size_t n = std::max<std::size_t>(static_cast<std::size_t>(intervals) + 1, 2);
  const double step = span / static_cast<double>(n - 1);

  PcSensitivity out;
  out.scales.resize(n);
  std::size_t nominal = 0;
  double nearest = INFINITY;
  for (std::size_t i = 0; i < n; ++i) {
    out.scales[i] = std::pow(10.0, l0 + static_cast<double>(i) * step);
    double distance = std::abs(std::log(out.scales[i]));
    // Distance is measured in log space, like the grid spacing.
    if (distance < nearest) {
      nearest = distance;
      nominal = i;
    }
  }
  // Snapping the nearest point to 1.0 makes the nominal probability that of the unscaled
  // covariance, free of pow rounding.
  out.scales[nominal] = 1.0;

  out.probabilities.reserve(n);
  for (double k : out.scales) {
    auto pc = foster_pc_2d(r, v, scaled(sigma, k), HBRShape::Circle, radius);
    // A failure at one scale abandons the whole sweep.
    if (!pc) return std::unexpected(pc.error());
    out.probabilities.push_back(pc->probability);
  }
  out.nominal_probability = out.probabilities[nominal];

  std::size_t best = 0;
  // On equal probabilities the larger scale wins.
  for (std::size_t i = 1; i < n; ++i)
    if (out.probabilities[i] >= out.probabilities[best]) best = i;

  // An error counts as probability 0 here, so the search moves on and the grid maximum remains the
  // fallback.
  auto f = [&](double k) {
    auto pc = foster_pc_2d(r, v, scaled(sigma, k), HBRShape::Circle, radius);
    return pc ? pc->probability : 0.0;
  };
  // The neighbours of the best grid point bracket the maximum; at either end of the grid the
  // bracket is one-sided.
  double left = out.scales[best == 0 ? 0 : best - 1];
  double right = out.scales[std::min(best + 1, n - 1)];
  double x1 = right - GOLDEN * (right - left);
  double f1 = f(x1);
  double x2 = left + GOLDEN * (right - left);
  double f2 = f(x2);
  for (int i = 0; i < GOLDEN_ITERATIONS; ++i) {
    // The part beyond the lower point is dropped, and one new evaluation is enough. From [1, 2]
    // with points 1.382 and 1.618, f1 > f2 leaves [1, 1.618], where 1.382 becomes x2 and x1 moves
    // to 1.236.
    if (f1 > f2) {
      right = x2;
      x2 = x1;
      f2 = f1;
      x1 = right - GOLDEN * (right - left);
      f1 = f(x1);
    } else {
      left = x1;
      x1 = x2;
      f1 = f2;
      x2 = left + GOLDEN * (right - left);
      f2 = f(x2);
    }
  }
  const double refined = f1 < f2 ? f2 : f1;
  const double refined_scale = f1 < f2 ? x2 : x1;
  // The search can end below the grid value, since the grid point itself is not one of its
  // starting samples; the reported maximum is therefore never less than the best grid probability.
  if (refined >= out.probabilities[best]) {
    out.max_probability = refined;
    out.max_probability_scale = refined_scale;
  } else {
    out.max_probability = out.probabilities[best];
    out.max_probability_scale = out.scales[best];
  }
  out.dilution = out.max_probability_scale < 1.0;
  return out;
}

}  // namespace nv
