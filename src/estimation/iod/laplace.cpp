#include "estimation/iod/laplace.hpp"

#include <cmath>

namespace nv {
namespace {

constexpr double MIN_SEPARATION_SECONDS = 1e-6;
constexpr double MIN_DETERMINANT = 1e-18;
constexpr double SCAN_START = 6400.0;   // km
constexpr double SCAN_STEP = 189.0625;  // km: 1024 steps up to 200 000 km
constexpr int SCAN_STEPS = 1024;
constexpr int BISECTIONS = 50;
constexpr double BISECTION_WIDTH = 1e-6;  // km
constexpr int NEWTON_STEPS = 50;
constexpr double NEWTON_STEP = 1e-6;  // km
constexpr double MIN_DERIVATIVE = 1e-18;

double triple(const CartesianVector& a, const CartesianVector& b, const CartesianVector& c) {
  return a.dot(b.cross(c));
}

// P(r) = r^8 - a r^6 + b r^3 + c and its derivative.
struct RangePolynomial {
  double a = 0.0, b = 0.0, c = 0.0;
  double value(double r) const {
    const double r3 = r * r * r;
    const double r6 = r3 * r3;
    return r6 * r * r - a * r6 + b * r3 + c;
  }
  double slope(double r) const {
    const double r2 = r * r;
    const double r5 = r2 * r2 * r;
    return 8.0 * r5 * r2 - 6.0 * a * r5 + 3.0 * b * r2;
  }
};

// Bisection down to a micrometre-wide bracket, then Newton from its middle.
double refine_root(const RangePolynomial& p, double lo, double hi) {
  for (int k = 0; k < BISECTIONS && hi - lo >= BISECTION_WIDTH; ++k) {
    const double m = 0.5 * (lo + hi);
    if (p.value(lo) * p.value(m) < 0.0) {
      hi = m;
    } else {
      lo = m;
    }
  }
  double r = 0.5 * (lo + hi);
  for (int k = 0; k < NEWTON_STEPS; ++k) {
    const double slope = p.slope(r);
    if (std::abs(slope) < MIN_DERIVATIVE) break;
    const double step = p.value(r) / slope;
    r -= step;
    if (std::abs(step) < NEWTON_STEP) break;
  }
  return r;
}

// The lowest root in the scan window: an exact zero at a sample point, else the first sign change.
std::expected<double, Error> lowest_root(const RangePolynomial& p) {
  double previous_r = SCAN_START;
  double previous = p.value(previous_r);
  for (int i = 1; i <= SCAN_STEPS; ++i) {
    if (previous == 0.0) return previous_r;
    const double r = SCAN_START + SCAN_STEP * i;
    const double value = p.value(r);
    if (value == 0.0) return r;
    if (previous * value < 0.0) return refine_root(p, previous_r, r);
    previous_r = r;
    previous = value;
  }
  return std::unexpected(Error::invalid_argument("Laplace polynomial has no real root in [6400, 200000] km"));
}

}  // namespace

std::expected<CartesianState, Error> LaplaceIOD::solve(const IodAngleSample& s1, const IodAngleSample& s2,
                                                       const IodAngleSample& s3, double mu) {
  if (mu <= 0.0) return std::unexpected(Error::invalid_argument("gravitational parameter must be positive"));
  auto tau1_or = iod_seconds_between(s1.epoch, s2.epoch);
  if (!tau1_or) return std::unexpected(tau1_or.error());
  auto tau3_or = iod_seconds_between(s3.epoch, s2.epoch);
  if (!tau3_or) return std::unexpected(tau3_or.error());
  const double tau1 = *tau1_or;
  const double tau3 = *tau3_or;
  if (std::abs(tau1) < MIN_SEPARATION_SECONDS || std::abs(tau3) < MIN_SEPARATION_SECONDS ||
      std::abs(tau3 - tau1) < MIN_SEPARATION_SECONDS) {
    return std::unexpected(Error::invalid_argument("observation epochs must be distinct"));
  }

  // Lagrange weights of the first and second derivatives at the middle epoch.
  const double d1 = tau3 / (tau1 * (tau3 - tau1));
  const double d2 = -(tau1 + tau3) / (tau1 * tau3);
  const double d3 = -tau1 / (tau3 * (tau3 - tau1));
  const double e1 = 2.0 / (tau1 * (tau1 - tau3));
  const double e2 = 2.0 / (tau1 * tau3);
  const double e3 = 2.0 / (tau3 * (tau3 - tau1));

  const CartesianVector l1 = line_of_sight(s1.right_ascension, s1.declination);
  const CartesianVector l = line_of_sight(s2.right_ascension, s2.declination);
  const CartesianVector l3 = line_of_sight(s3.right_ascension, s3.declination);
  const CartesianVector& site = s2.site_position;
  const CartesianVector l_dot = d1 * l1 + d2 * l + d3 * l3;
  const CartesianVector l_ddot = e1 * l1 + e2 * l + e3 * l3;
  const CartesianVector site_dot = d1 * s1.site_position + d2 * site + d3 * s3.site_position;
  const CartesianVector site_ddot = e1 * s1.site_position + e2 * site + e3 * s3.site_position;

  if (auto ok = check_lines_of_sight_not_coplanar(l1, l, l3); !ok) return std::unexpected(std::move(ok.error()));
  const double d = 2.0 * triple(l, l_dot, l_ddot);
  if (std::abs(d) < MIN_DETERMINANT) {
    return std::unexpected(Error::invalid_argument("Laplace determinant D is degenerate (coplanar derivatives)"));
  }
  const double d1_det = triple(l, l_dot, site_ddot);
  const double d2_det = triple(l, l_dot, site);
  const double d3_det = triple(l, site_ddot, l_ddot);
  const double d4_det = triple(l, site, l_ddot);
  // Slant range rho(r) = k0 + k1 / r^3 of the geocentric distance r.
  const double k0 = -2.0 * d1_det / d;
  const double k1 = -2.0 * mu * d2_det / d;
  const double l_dot_site = l.dot(site);
  const RangePolynomial polynomial{site.dot(site) + k0 * k0 + 2.0 * k0 * l_dot_site, -2.0 * k1 * (k0 + l_dot_site),
                                   -k1 * k1};

  auto root = lowest_root(polynomial);
  if (!root) return std::unexpected(root.error());
  const double r = *root;
  if (!std::isfinite(r) || r < SCAN_START) {
    return std::unexpected(Error::invalid_argument("Newton refinement produced non-physical root"));
  }
  const double r3 = r * r * r;
  const double rho = k0 + k1 / r3;
  if (!std::isfinite(rho)) return std::unexpected(Error::invalid_argument("recovered slant range is non-finite"));
  const double rho_dot = -d3_det / d - mu * d4_det / (d * r3);
  const CartesianVector position = site + rho * l;
  const CartesianVector velocity = site_dot + rho_dot * l + rho * l_dot;
  // The derivatives from three points are only an approximation of the motion; where they are a
  // poor one (an overhead pass, where the lines of sight nearly share a plane with the site) the
  // state flies well off its own observations.
  return reproducing_lines_of_sight("Laplace IOD",
                                    CartesianState{s2.epoch, position, velocity, std::nullopt, ReferenceFrame::TEME},
                                    {s1, s2, s3}, mu);
}

}  // namespace nv
