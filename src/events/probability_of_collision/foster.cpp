// Foster's two-dimensional probability of collision and the input contract of every Pc entry.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "core/constants.hpp"
#include "core/reference_frame.hpp"
#include "events/probability_of_collision/detail/disk_kernel.hpp"
#include "events/probability_of_collision/pc_text.hpp"
#include "events/probability_of_collision/probability_of_collision.hpp"

namespace nv {

namespace {

constexpr double PI_4 = constants::PI / 4.0;
constexpr double SQRT_HALF = 0.7071067811865476;
constexpr double SQRT_2PI = 2.5066282746310002;
constexpr double SQRT_PI = 1.7724538509055159;
constexpr double INV_SQRT_2 = 0.7071067811865476;
constexpr double INV_SQRT_2PI = 0.3989422804014327;
constexpr double ROUNDING = 2.220446049250313e-16;

// The disk quadrature stops at this error relative to its value, or when it holds this many
// panels: the work of one call is bounded whatever the inputs (at most 15 x 160 evaluations).
constexpr double DISK_RELATIVE_TOLERANCE = 1e-12;
constexpr int DISK_MAX_PANELS = 160;
// A feature narrower than this share of the radius gets break points of its own; wider ones are
// smooth enough on a quarter turn for the adaptive splitting alone.
constexpr double NARROW_FEATURE = 0.25;

// Principal axes closer than this to a tie (relative to the mean variance) are not defined by
// the covariance but by its rounding: the squares then keep the encounter-plane axes.
constexpr double ISOTROPIC_TOLERANCE = 1e-9;

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

// Whole days (saturating) plus nanoseconds × 1e-9, so that exactly one millisecond stays 1e-3.
double span_seconds(const TimeSpan& span) {
  double days = static_cast<double>(span.days) * 86400.0;
  return days + static_cast<double>(span.nanoseconds) * 1e-9;
}

// One quarter of the disk's outline, in an angle that is zero at the quarter's own end so that a
// Gaussian sitting there is resolved to full precision (an angle measured from elsewhere would
// leave it between two representable values): on a tip quarter the angle s runs from the tip
// of the chord axis (xi = R cos s, half-chord h = R sin s), on a centre quarter the angle c runs
// from the line xi = 0 (xi = R sin c, h = R cos c); each runs to π/4, where the two meet. The
// negative side is the positive one with x0 reflected. The constant 1/(σ1 √(2π)) is applied once
// by the caller. The integrand itself is the vector kernel's (detail/disk_kernel.hpp), which
// evaluates the fifteen nodes of a panel together.
using pc::detail::QuarterDisk;

// Far-tail Gaussians multiply into values below the smallest normal double, and on x86 every
// such result takes a microcode assist of about a hundred cycles: in a typical call they cost as
// much as the rest of the quadrature. The quadrature runs with those results flushed to zero
// (and such inputs read as zero), which changes only contributions below 2.3e-308, unless a
// break point lies so close to a quarter's end that the angles of its panels would be flushed
// themselves (a Gaussian 1e-250 of the radius wide). The caller's floating-point mode is
// restored on the way out.
constexpr double SMALLEST_FLUSHED_ANGLE = 1e-250;

class FlushSubnormals {
 public:
#if defined(__SSE2__)
  explicit FlushSubnormals(bool flush) : saved_(_mm_getcsr()) {
    if (flush) _mm_setcsr(saved_ | FLUSH_TO_ZERO | DENORMALS_ARE_ZERO);
  }
  ~FlushSubnormals() { _mm_setcsr(saved_); }
  FlushSubnormals(const FlushSubnormals&) = delete;
  FlushSubnormals& operator=(const FlushSubnormals&) = delete;

 private:
  static constexpr unsigned FLUSH_TO_ZERO = 0x8000;
  static constexpr unsigned DENORMALS_ARE_ZERO = 0x0040;
  unsigned saved_;
#else
  explicit FlushSubnormals(bool) {}
#endif
};

struct Panel {
  double a, b, value, error;
  int quarter;
};

// The 15-point Kronrod value of one panel with the usual error estimate from its 7-point Gauss
// companion, scaled as the standard adaptive routines scale it and floored at what rounding of
// the sum can resolve.
Panel gauss_kronrod(const pc::detail::DiskKernel& kernel, const QuarterDisk& f, double a, double b, int quarter) {
  double centre = 0.5 * (a + b);
  double half = 0.5 * (b - a);
  pc::detail::PanelSums sums;
  kernel.panel(f, centre, half, sums);
  double kronrod = sums.kronrod;
  double gauss = sums.gauss;
  double spread = sums.spread * half;
  double absolute = sums.absolute * half;
  double error = std::abs((kronrod - gauss) * half);
  if (spread != 0.0 && error != 0.0) {
    double ratio = 200.0 * error / spread;
    error = spread * std::min(1.0, ratio * std::sqrt(ratio));
  }
  error = std::max(error, 50.0 * ROUNDING * absolute);
  return {a, b, kronrod * half, error, quarter};
}

// Break points of one side, in the angle of the quarter they fall in.
struct SideBreaks {
  double tip[10];
  double centre[10];
  int tips = 0;
  int centres = 0;

  void add(bool on_centre, double angle) {
    if (!(angle > 0.0 && angle < PI_4)) return;
    if (on_centre)
      centre[centres++] = angle;
    else
      tip[tips++] = angle;
  }
  // The point where the chord coordinate is xi (given with R - xi, which keeps its digits).
  void add_chord(double xi, double radius_minus_xi, double radius) {
    if (xi <= 0.0 || radius_minus_xi <= 0.0) return;
    if (xi <= SQRT_HALF * radius)
      add(true, std::asin(xi / radius));
    else
      add(false, 2.0 * std::asin(std::sqrt(radius_minus_xi / (2.0 * radius))));
  }
  // The point where the half-chord is h (given with R - h).
  void add_half_chord(double h, double radius_minus_h, double radius) {
    if (h <= 0.0 || radius_minus_h <= 0.0) return;
    if (h <= SQRT_HALF * radius)
      add(false, std::asin(h / radius));
    else
      add(true, 2.0 * std::asin(std::sqrt(radius_minus_h / (2.0 * radius))));
  }
};

// Where the integrand of one side can change fastest. A Gaussian factor centred inside the
// side gets points at its centre and 4 and 10 scales out; one centred beyond it only reaches in
// as an exponential tail of scale σ²/distance, which gets points at its edge and 6 and 40 scales
// in. Past the outer points the mass is below 1e-17 of the factor's own.
SideBreaks side_breaks(double x0, double y0, double sigma1, double sigma2, double radius) {
  SideBreaks breaks;
  {
    double centre = std::clamp(x0, 0.0, radius);
    double beyond = x0 > radius ? x0 - radius : (x0 < 0.0 ? -x0 : 0.0);
    double scale = beyond > sigma1 ? sigma1 * sigma1 / beyond : sigma1;
    if (scale < NARROW_FEATURE * radius) {
      if (beyond > sigma1) {
        double inward = x0 > radius ? -1.0 : 1.0;
        for (double k : {6.0, 40.0})
          breaks.add_chord(centre + inward * k * scale, (radius - centre) - inward * k * scale, radius);
      } else {
        for (double k : {-10.0, -4.0, 0.0, 4.0, 10.0})
          breaks.add_chord(centre + k * scale, (radius - centre) - k * scale, radius);
      }
    }
  }
  {
    double ay = std::abs(y0);
    double centre = std::min(ay, radius);
    double beyond = ay > radius ? ay - radius : 0.0;
    double scale = beyond > sigma2 ? sigma2 * sigma2 / beyond : sigma2;
    if (scale < NARROW_FEATURE * radius) {
      if (beyond > sigma2) {
        for (double k : {6.0, 40.0}) breaks.add_half_chord(centre - k * scale, (radius - centre) + k * scale, radius);
      } else {
        for (double k : {-10.0, -4.0, 0.0, 4.0, 10.0})
          breaks.add_half_chord(centre + k * scale, (radius - centre) - k * scale, radius);
      }
    }
  }
  return breaks;
}

}  // namespace

double normal_interval(double a, double b) {
  double width = b - a;
  double middle = 0.5 * (a + b);
  // A narrow interval: the density at its middle times its width, with the curvature term; the
  // difference of two tail values would lose the digits the width carries.
  if (width * (1.0 + std::abs(middle)) < 1e-3)
    return INV_SQRT_2PI * std::exp(-0.5 * middle * middle) * width *
           (1.0 + (middle * middle - 1.0) * width * width / 24.0);
  if (a >= 0.0) return 0.5 * (std::erfc(a * INV_SQRT_2) - std::erfc(b * INV_SQRT_2));
  if (b <= 0.0) return 0.5 * (std::erfc(-b * INV_SQRT_2) - std::erfc(-a * INV_SQRT_2));
  return 1.0 - 0.5 * (std::erfc(-a * INV_SQRT_2) + std::erfc(b * INV_SQRT_2));
}

double disk_pc_integral(double x0, double y0, double sigma1, double sigma2, double radius) {
  // Globally adaptive Gauss-Kronrod over the four quarters: every panel starts between break
  // points placed at the narrow features, and the panel with the largest error is split until
  // the sum of the errors is below the tolerance relative to the value, or the panel budget is
  // spent.
  const QuarterDisk quarters[4] = {{x0, y0, sigma1, sigma2, radius, false},
                                   {x0, y0, sigma1, sigma2, radius, true},
                                   {-x0, y0, sigma1, sigma2, radius, false},
                                   {-x0, y0, sigma1, sigma2, radius, true}};
  const pc::detail::DiskKernel& kernel = pc::detail::disk_kernel_best();
  SideBreaks breaks[2];
  double smallest_angle = PI_4;
  for (int side = 0; side < 2; ++side) {
    breaks[side] = side_breaks(quarters[2 * side].x0, y0, sigma1, sigma2, radius);
    for (int i = 0; i < breaks[side].tips; ++i) smallest_angle = std::min(smallest_angle, breaks[side].tip[i]);
    for (int i = 0; i < breaks[side].centres; ++i) smallest_angle = std::min(smallest_angle, breaks[side].centre[i]);
  }
  const FlushSubnormals flush(smallest_angle >= SMALLEST_FLUSHED_ANGLE && radius >= SMALLEST_FLUSHED_ANGLE);
  Panel panels[DISK_MAX_PANELS];
  int used = 0;
  double total = 0.0;
  double error = 0.0;
  for (int side = 0; side < 2; ++side) {
    for (int on_centre = 0; on_centre < 2; ++on_centre) {
      double points[12];
      int count = 0;
      points[count++] = 0.0;
      const double* inner = on_centre ? breaks[side].centre : breaks[side].tip;
      int inner_count = on_centre ? breaks[side].centres : breaks[side].tips;
      for (int i = 0; i < inner_count; ++i) points[count++] = inner[i];
      points[count++] = PI_4;
      std::sort(points, points + count);
      int quarter = 2 * side + on_centre;
      for (int i = 0; i + 1 < count; ++i) {
        if (!(points[i + 1] > points[i])) continue;
        panels[used] = gauss_kronrod(kernel, quarters[quarter], points[i], points[i + 1], quarter);
        total += panels[used].value;
        error += panels[used].error;
        ++used;
      }
    }
  }
  while (error > DISK_RELATIVE_TOLERANCE * std::abs(total) && used < DISK_MAX_PANELS) {
    int worst = 0;
    for (int i = 1; i < used; ++i)
      if (panels[i].error > panels[worst].error) worst = i;
    const Panel split = panels[worst];
    double middle = 0.5 * (split.a + split.b);
    if (!(middle > split.a && middle < split.b)) break;
    panels[worst] = gauss_kronrod(kernel, quarters[split.quarter], split.a, middle, split.quarter);
    panels[used] = gauss_kronrod(kernel, quarters[split.quarter], middle, split.b, split.quarter);
    total += panels[worst].value + panels[used].value - split.value;
    error += panels[worst].error + panels[used].error - split.error;
    ++used;
  }
  // Summed afresh: the running total carries the rounding of every replaced panel.
  total = 0.0;
  for (int i = 0; i < used; ++i) total += panels[i].value;
  return total / (sigma1 * SQRT_2PI);
}

double square_pc_integral(double x0, double y0, double sigma1, double sigma2, double half_side) {
  return normal_interval((-half_side - x0) / sigma1, (half_side - x0) / sigma1) *
         normal_interval((-half_side - y0) / sigma2, (half_side - y0) / sigma2);
}

std::expected<void, Error> check_pc_inputs(const CartesianState& a, const CartesianState& b, std::ptrdiff_t dimension_a,
                                           CovarianceType type_a, std::ptrdiff_t dimension_b, CovarianceType type_b,
                                           double hbr_a_m, double hbr_b_m) {
  if (a.reference_frame != b.reference_frame)
    return std::unexpected(Error::invalid_argument(fmt::format("states must share a reference frame; got {} and {}",
                                                               reference_frame_name(a.reference_frame),
                                                               reference_frame_name(b.reference_frame))));
  auto span = a.epoch.difference(b.epoch);
  if (!span) return std::unexpected(Error::from(span.error()));
  double seconds = std::abs(span_seconds(*span));
  if (!(seconds <= 0.001))
    return std::unexpected(Error::invalid_argument(
        fmt::format("states must be at the same epoch; differ by {} seconds", format_exponent(seconds))));
  if (dimension_a < 6 || dimension_b < 6)
    return std::unexpected(
        Error::invalid_argument(fmt::format("covariance matrices must be at least 6x6; got {}x{} and {}x{}",
                                            dimension_a, dimension_a, dimension_b, dimension_b)));
  if (!type_a.is_inertial() || !type_b.is_inertial())
    return std::unexpected(
        Error::invalid_argument("covariance matrices must be CovarianceType::Inertial; convert one with "
                                "to_type(CovarianceType.Inertial(frame), state)"));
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

  double mean = 0.5 * (p00 + p11);
  double half_difference = 0.5 * (p00 - p11);
  double rho = std::sqrt(half_difference * half_difference + p01 * p01);
  // An isotropic projection has no principal axes; the angle atan2 would give is that of the
  // rounding in p01 and p00 - p11, so the same covariance turned by a few tenths of a radian
  // would swing a square by up to 45 degrees. Keep the encounter-plane axes instead.
  double theta = rho <= ISOTROPIC_TOLERANCE * std::abs(mean) ? 0.0 : 0.5 * std::atan2(2.0 * p01, p00 - p11);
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
