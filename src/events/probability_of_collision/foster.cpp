// Foster's two-dimensional probability of collision and the input contract of every Pc entry.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/reference_frame.hpp"
#include "events/probability_of_collision/pc_text.hpp"
#include "events/probability_of_collision/probability_of_collision.hpp"

namespace nv {

namespace {

constexpr double PI_2 = 1.5707963267948966;
constexpr double SQRT_2PI = 2.5066282746310002;
constexpr double SQRT_PI = 1.7724538509055159;
constexpr double TWO_OVER_SQRT_PI = 1.1283791670955126;
constexpr double INV_SQRT_2 = 0.7071067811865476;
constexpr double DISK_TOLERANCE = 1e-12;
constexpr int DISK_DEPTH = 50;
// Levels every piece of the disk integral is split before the tolerance may end it: a Gaussian
// far narrower than the disk otherwise falls between the first five samples, which all agree
// on zero, and the quadrature "converges" on nothing.
constexpr int DISK_FORCED_LEVELS = 4;

double normal_cdf(double z) { return (pc_erf(z * INV_SQRT_2) + 1.0) * 0.5; }

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

// Whole days (saturating) plus nanoseconds × 1e-9, so that exactly one millisecond stays 1e-3.
double span_seconds(const TimeSpan& span) {
  double days = static_cast<double>(span.days) * 86400.0;
  return days + static_cast<double>(span.nanoseconds) * 1e-9;
}

struct DiskIntegrand {
  double x0, y0, sigma1, sigma2, radius;

  double operator()(double t) const {
    double c = radius * std::cos(t);
    double xi = radius * std::sin(t);
    double u = (xi - x0) / sigma1;
    double phi1 = std::exp(-0.5 * u * u) / (sigma1 * SQRT_2PI);
    return c * phi1 * (normal_cdf((c - y0) / sigma2) - normal_cdf((-c - y0) / sigma2));
  }
};

// Adaptive Simpson on [a, b]; `forced` levels split whatever the estimates say.
double refine(const DiskIntegrand& f, double a, double b, double fa, double fm, double fb, double whole,
              double tolerance, int depth, int forced) {
  double m = 0.5 * (a + b);
  double lm = 0.5 * (a + m);
  double rm = 0.5 * (m + b);
  double flm = f(lm);
  double frm = f(rm);
  double left = (m - a) / 6.0 * (fa + 4.0 * flm + fm);
  double right = (b - m) / 6.0 * (fm + 4.0 * frm + fb);
  double both = left + right;
  if (depth == 0 || (forced <= 0 && std::abs(both - whole) <= 15.0 * std::max(tolerance, 1e-300)))
    return both + (both - whole) / 15.0;
  return refine(f, a, m, fa, flm, fm, left, tolerance / 2.0, depth - 1, forced - 1) +
         refine(f, m, b, fm, frm, fb, right, tolerance / 2.0, depth - 1, forced - 1);
}

}  // namespace

double pc_erf(double x) {
  if (std::isnan(x)) return x;
  if (x == 0.0) return 0.0;
  double sign = x < 0 ? -1.0 : 1.0;
  double ax = std::abs(x);
  if (ax >= 6.0) return sign;
  double x2 = x * x;
  double term = ax;
  double sum = ax;
  for (int n = 1; n <= 501; ++n) {
    term *= 2.0 * x2 / (2.0 * n + 1.0);
    sum += term;
    if (term <= 1e-18 * sum) break;
  }
  return sign * std::min(std::exp(-x2) * TWO_OVER_SQRT_PI * sum, 1.0);
}

double disk_pc_integral(double x0, double y0, double sigma1, double sigma2, double radius) {
  const DiskIntegrand f{x0, y0, sigma1, sigma2, radius};
  // Break the half-turn where the integrand can change fastest: where the line x = x0 (the
  // Gaussian's peak along the first axis) and the lines y = ±y0 meet the circle.
  double breaks[5];
  int count = 0;
  breaks[count++] = -PI_2;
  breaks[count++] = std::asin(std::clamp(x0 / radius, -1.0, 1.0));
  double ty = std::acos(std::clamp(std::abs(y0) / radius, 0.0, 1.0));
  breaks[count++] = -ty;
  breaks[count++] = ty;
  breaks[count++] = PI_2;
  std::sort(breaks, breaks + count);
  double total = 0.0;
  double previous_value = f(breaks[0]);
  for (int i = 0; i + 1 < count; ++i) {
    double a = breaks[i];
    double b = breaks[i + 1];
    double fb = f(b);
    if (b > a) {
      double fm = f(0.5 * (a + b));
      double whole = (previous_value + 4.0 * fm + fb) * (b - a) / 6.0;
      total += refine(f, a, b, previous_value, fm, fb, whole, DISK_TOLERANCE, DISK_DEPTH, DISK_FORCED_LEVELS);
    }
    previous_value = fb;
  }
  return total;
}

double square_pc_integral(double x0, double y0, double sigma1, double sigma2, double half_side) {
  return (normal_cdf((half_side - x0) / sigma1) - normal_cdf((-half_side - x0) / sigma1)) *
         (normal_cdf((half_side - y0) / sigma2) - normal_cdf((-half_side - y0) / sigma2));
}

std::expected<void, Error> check_pc_inputs(const CartesianState& a, const CartesianState& b, std::ptrdiff_t dimension_a,
                                           CovarianceType type_a, std::ptrdiff_t dimension_b, CovarianceType type_b,
                                           double hbr_a_m, double hbr_b_m) {
  if (a.reference_frame != b.reference_frame)
    return std::unexpected(Error::invalid_argument(fmt::format("states must share a reference frame; got {} and {}",
                                                               reference_frame_name(a.reference_frame),
                                                               reference_frame_name(b.reference_frame))));
  auto span = a.epoch.difference(b.epoch);
  if (!span) return std::unexpected(Error::invalid_argument(span.error().to_string()));
  double seconds = std::abs(span_seconds(*span));
  if (!(seconds <= 0.001))
    return std::unexpected(Error::invalid_argument(
        fmt::format("states must be at the same epoch; differ by {} seconds", format_exponent(seconds))));
  if (dimension_a < 6 || dimension_b < 6)
    return std::unexpected(
        Error::invalid_argument(fmt::format("covariance matrices must be at least 6x6; got {}x{} and {}x{}",
                                            dimension_a, dimension_a, dimension_b, dimension_b)));
  if (!type_a.is_inertial() || !type_b.is_inertial())
    return std::unexpected(Error::invalid_argument("covariance matrices must be CovarianceType::Inertial"));
  if (!positive_finite(hbr_a_m) || !positive_finite(hbr_b_m))
    return std::unexpected(Error::invalid_argument("hard-body radii must be positive finite numbers (meters)"));
  return {};
}

Matrix3Entries covariance_position_block(const CovarianceMatrix& covariance) {
  const auto& m = covariance.matrix();
  Matrix3Entries out{};
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) out[static_cast<std::size_t>(3 * c + r)] = m(r, c);
  return out;
}

std::expected<PcReport, Error> foster_pc_2d(const CartesianVector& r, const CartesianVector& v,
                                            const Matrix3Entries& sigma, HBRShape shape, double radius_km) {
  if (!positive_finite(radius_km))
    return std::unexpected(Error::invalid_argument("hard-body radius must be a positive finite number"));
  for (double x : {r.x, r.y, r.z, v.x, v.y, v.z})
    if (!std::isfinite(x))
      return std::unexpected(Error::invalid_argument("relative state contains non-finite components"));
  for (double x : sigma)
    if (!std::isfinite(x))
      return std::unexpected(Error::invalid_argument("combined covariance contains non-finite components"));
  double speed = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  if (speed < 1e-9)
    return std::unexpected(
        Error::invalid_argument("relative velocity magnitude is zero \u2014 encounter plane undefined"));
  const CartesianVector u{v.x / speed, v.y / speed, v.z / speed};
  auto dot = [](const CartesianVector& p, const CartesianVector& q) { return p.x * q.x + p.y * q.y + p.z * q.z; };
  auto norm = [&](const CartesianVector& p) { return std::sqrt(dot(p, p)); };
  double along = dot(u, r);
  CartesianVector miss{r.x - u.x * along, r.y - u.y * along, r.z - u.z * along};
  double g = norm(miss);
  CartesianVector e1;
  if (g > 1e-12) {
    e1 = {miss.x / g, miss.y / g, miss.z / g};
  } else {
    // The objects coincide or miss along the relative velocity: any perpendicular will do.
    CartesianVector seed = std::abs(u.x) < 0.9 ? CartesianVector{1.0, 0.0, 0.0} : CartesianVector{0.0, 1.0, 0.0};
    double s = dot(u, seed);
    CartesianVector p{seed.x - u.x * s, seed.y - u.y * s, seed.z - u.z * s};
    double n = norm(p);
    e1 = {p.x / n, p.y / n, p.z / n};
  }
  const CartesianVector e2{u.y * e1.z - u.z * e1.y, u.z * e1.x - u.x * e1.z, u.x * e1.y - u.y * e1.x};

  auto times_sigma = [&](const CartesianVector& p) {
    return CartesianVector{sigma[0] * p.x + sigma[3] * p.y + sigma[6] * p.z,
                           sigma[1] * p.x + sigma[4] * p.y + sigma[7] * p.z,
                           sigma[2] * p.x + sigma[5] * p.y + sigma[8] * p.z};
  };
  CartesianVector s1 = times_sigma(e1);
  CartesianVector s2 = times_sigma(e2);
  double p00 = dot(e1, s1);
  double p11 = dot(e2, s2);
  double p01 = 0.5 * (dot(e1, s2) + dot(e2, s1));

  double theta = 0.5 * std::atan2(2.0 * p01, p00 - p11);
  double mean = 0.5 * (p00 + p11);
  double half_difference = 0.5 * (p00 - p11);
  double rho = std::sqrt(half_difference * half_difference + p01 * p01);
  double lambda1 = mean + rho;
  double lambda2 = mean - rho;
  PcReport report;
  report.remediated = std::min(lambda1, lambda2) <= 0.0;
  double sigma1 = std::sqrt(std::max(lambda1, 1e-30));
  double sigma2 = std::sqrt(std::max(lambda2, 1e-30));

  double x = dot(r, e1);
  double y = dot(r, e2);
  double c = std::cos(theta);
  double s = std::sin(theta);
  double x0 = x * c + y * s;
  double y0 = y * c - x * s;

  double integral = 0.0;
  switch (shape) {
    case HBRShape::Circle:
      integral = disk_pc_integral(x0, y0, sigma1, sigma2, radius_km);
      break;
    case HBRShape::Square:
      integral = square_pc_integral(x0, y0, sigma1, sigma2, radius_km);
      break;
    default:
      integral = square_pc_integral(x0, y0, sigma1, sigma2, radius_km * SQRT_PI * 0.5);
      break;
  }
  if (!std::isfinite(integral))
    return std::unexpected(Error::invalid_argument("Pc integral did not converge to a finite value"));
  report.probability = std::clamp(integral, 0.0, 1.0);
  return report;
}

std::expected<PcReport, Error> foster_pc_from_states(const CartesianState& a, const CartesianState& b,
                                                     const CovarianceMatrix& cov_a, const CovarianceMatrix& cov_b,
                                                     double hbr_a_m, double hbr_b_m, HBRShape shape) {
  if (auto checked = check_pc_inputs(a, b, cov_a.dimension(), cov_a.covariance_type(), cov_b.dimension(),
                                     cov_b.covariance_type(), hbr_a_m, hbr_b_m);
      !checked)
    return std::unexpected(checked.error());
  Matrix3Entries sigma = covariance_position_block(cov_a);
  Matrix3Entries sigma_b = covariance_position_block(cov_b);
  for (std::size_t i = 0; i < sigma.size(); ++i) sigma[i] += sigma_b[i];
  if (!a.velocity) return std::unexpected(Error::invalid_argument("state_a must have a velocity"));
  if (!b.velocity) return std::unexpected(Error::invalid_argument("state_b must have a velocity"));
  return foster_pc_2d(b.position - a.position, *b.velocity - *a.velocity, sigma, shape, (hbr_a_m + hbr_b_m) / 1000.0);
}

}  // namespace nv
