#include "estimation/tracklets/orbital_reach.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>

#include "core/constants.hpp"

namespace nv {

namespace {

// The range at which the ray p + ρu leaves the floor sphere for good (0 when p lies outside it
// and the ray never comes back inside; NaN for a direction that is no unit vector).
double exit_range(const Eigen::Vector3d& p, const Eigen::Vector3d& u) {
  const double b = p.dot(u);
  const double c = p.squaredNorm() - ORBIT_FLOOR_RADIUS_KM * ORBIT_FLOOR_RADIUS_KM;
  const double disc = b * b - c;
  if (!(disc >= 0.0)) return 0.0;  // the ray misses the sphere
  return std::max(0.0, -b + std::sqrt(disc));
}

// The pull on anything in orbit, as a share of gravity at the floor of orbits: the flattening adds
// under a percent there, and drag a few percent at 100 km on a body that still completes its
// orbit. Real passes of orbits down to 100 km, overhead and at the horizon, use at most about half
// of it at cadences from a fifth of a second to ten seconds.
constexpr double ORBIT_PULL_MARGIN = 1.25;
// Ranges [km] beyond this are no Earth orbit (several times the distance at which the Sun's pull
// takes over); the search over ranges stops there.
constexpr double FARTHEST_ORBIT_RANGE_KM = 2.0e6;
// Lines of sight further apart than this [rad] from the middle one are not judged: the plane
// tangent to the sky there stretches them too much.
constexpr double WIDEST_JUDGED_ANGLE = 0.25 * constants::PI;

// The nearest range along a line of sight, lowered for a true line of sight `slack` [rad] off the
// measured one: from inside the floor sphere the exit range moves by at most twice the observer's
// distance from the centre times the angle; from outside it may jump, so nothing is assumed.
double nearest_orbit_range_within(const Eigen::Vector3d& p, const Eigen::Vector3d& u, double slack) {
  if (!(p.squaredNorm() < ORBIT_FLOOR_RADIUS_KM * ORBIT_FLOOR_RADIUS_KM)) return 0.0;
  return std::max(0.0, exit_range(p, u) - 2.0 * p.norm() * slack);
}

// The least over t in [0, 1] of |x0 + t·x1| − (l0 + t·l1): a convex function, at an end or where
// its slope vanishes.
double least_on_edge(const Eigen::Vector2d& x0, const Eigen::Vector2d& x1, double l0, double l1) {
  const auto at = [&](double t) { return (x0 + t * x1).norm() - (l0 + t * l1); };
  double best = std::min(at(0.0), at(1.0));
  const double n2 = x1.squaredNorm();
  if (n2 > 0.0) {
    const double n = std::sqrt(n2);
    const double t0 = -x0.dot(x1) / n2;
    const double d = (x0 + t0 * x1).norm() / n;
    const double s = l1 / n;
    if (std::abs(s) < 1.0) best = std::min(best, at(std::clamp(t0 + d * s / std::sqrt(1.0 - s * s), 0.0, 1.0)));
  }
  return best;
}

}  // namespace

double nearest_orbit_range(const Eigen::Vector3d& p, const Eigen::Vector3d& u) { return exit_range(p, u); }

bool reachable_in_earth_orbit(const Eigen::Vector3d& p1, const Eigen::Vector3d& u1, const Eigen::Vector3d& p2,
                              const Eigen::Vector3d& u2, double dt, double angular_slack) {
  const double a1 = exit_range(p1, u1), a2 = exit_range(p2, u2);
  // The squared distance between p1 + ρ1 u1 and p2 + ρ2 u2 is convex in (ρ1, ρ2); its minimum
  // over ρ1 >= a1, ρ2 >= a2 lies inside (the unconstrained minimum) or on one of the two edges.
  const Eigen::Vector3d w = p2 - p1;
  const double c = u1.dot(u2);
  const auto at = [&](double r1, double r2) { return (w + r2 * u2 - r1 * u1).norm(); };
  const double det = 1.0 - c * c;
  double best = std::numeric_limits<double>::infinity();
  double range = std::max(a1, a2);
  if (det > 1e-12) {
    const double d1 = u1.dot(w), d2 = u2.dot(w);
    const double r1 = (d1 - c * d2) / det, r2 = (c * d1 - d2) / det;
    if (r1 >= a1 && r2 >= a2) {
      best = at(r1, r2);
      range = std::max(r1, r2);
    }
  }
  // Edge ρ1 = a1: the nearest ρ2 >= a2; edge ρ2 = a2: the nearest ρ1 >= a1.
  const double r2 = std::max(a2, u2.dot(p1 + a1 * u1 - p2));
  if (const double d = at(a1, r2); d < best) {
    best = d;
    range = std::max(a1, r2);
  }
  const double r1 = std::max(a1, u1.dot(p2 + a2 * u2 - p1));
  if (const double d = at(r1, a2); d < best) {
    best = d;
    range = std::max(r1, a2);
  }
  const double escape = std::sqrt(2.0 * constants::EGM96_MU / ORBIT_FLOOR_RADIUS_KM);
  // A NaN anywhere fails the comparison: no orbit is shown to join the two.
  return best <= escape * std::abs(dt) + 2.0 * angular_slack * range;
}

bool movable_in_earth_orbit(const Sighting& a, const Sighting& b, const Sighting& c) {
  return OrbitMotionFrom(a, b)(c);
}

OrbitMotionFrom::OrbitMotionFrom(const Sighting& a, const Sighting& b) : a_(a), b_(b) {
  // What the test cannot read (a value that is no number, a line of sight too far from the middle
  // one) it leaves to the others, whatever the third detection.
  for (const Sighting* s : {&a, &b}) {
    if (!s->site.allFinite() || !s->line.allFinite() || !std::isfinite(s->slack)) {
      unjudged_ = true;
      return;
    }
  }
  // The object at ranges ρ lies at site + ρ·line; on the plane tangent to the sky at the middle
  // line of sight that is z·(line_b + g) with depth z = ρ·(line·line_b) and g the line's point
  // there (zero for the middle one). The true lines lie within their slack of the measured ones,
  // which moves each g by at most `shift` (the middle one's slack moves the plane).
  const Eigen::Vector3d& axis = b.line;
  e1_ = axis.unitOrthogonal();
  e2_ = axis.cross(e1_);
  const double widest = std::cos(WIDEST_JUDGED_ANGLE);
  const std::array<const Sighting*, 2> s{&a, &b};
  std::array<Eigen::Vector2d, 2> g;
  std::array<double, 2> nearest{}, shift{};
  for (std::size_t i = 0; i < 2; ++i) {
    const double depth = s[i]->line.dot(axis);
    if (!(depth > widest)) {
      unjudged_ = true;
      return;
    }
    g[i] = Eigen::Vector2d(s[i]->line.dot(e1_), s[i]->line.dot(e2_)) / depth;
    const double slack = i == 1 ? 0.0 : s[i]->slack + b.slack;
    // The plane stretches an angle there by up to 1 + |g|² (a hundredth more for the angle's
    // own size).
    shift[i] = 1.01 * slack * (1.0 + g[i].squaredNorm());
    nearest[i] =
        nearest_orbit_range_within(s[i]->site, s[i]->line, s[i]->slack) * std::max(0.0, depth - s[i]->slack - b.slack);
  }
  g0_ = g[0];
  shift0_ = shift[0];
  // The first step's bounds (see the operator).
  const double escape = std::sqrt(2.0 * constants::EGM96_MU / ORBIT_FLOOR_RADIUS_KM);
  const double h1 = b.time - a.time;
  const double step1 = escape * h1 + (b.site - a.site).norm();
  side1_ = std::max(0.0, g[0].norm() - shift[0]);
  first_step_fits_ = nearest[0] * side1_ <= step1;
  const double reach1 = std::sqrt(step1 * step1 - nearest[0] * side1_ * nearest[0] * side1_);
  reach1_ = reach1;
  nearest1_ = nearest[1];
  far1_ = side1_ > 0.0 ? std::min(FARTHEST_ORBIT_RANGE_KM, step1 / side1_) : FARTHEST_ORBIT_RANGE_KM;
  low1_ = std::max(nearest[0], nearest[1] - reach1);
}

bool OrbitMotionFrom::operator()(const Sighting& c) const {
  if (unjudged_) return true;
  const Sighting& a = a_;
  const Sighting& b = b_;
  const double h1 = b.time - a.time, h2 = c.time - b.time;
  // What the test cannot read (a shared epoch, a value that is no number) it leaves to the others.
  if (!c.site.allFinite() || !c.line.allFinite() || !std::isfinite(c.slack)) return true;
  if (!(h1 > 0.0 && h2 > 0.0) || !std::isfinite(h1 + h2)) return true;
  const double depth = c.line.dot(b.line);
  if (!(depth > std::cos(WIDEST_JUDGED_ANGLE))) return true;
  // The third line of sight's place on the plane, its shift and its nearest depth.
  const Eigen::Vector2d g2 = Eigen::Vector2d(c.line.dot(e1_), c.line.dot(e2_)) / depth;
  const double shift2 = 1.01 * (c.slack + b.slack) * (1.0 + g2.squaredNorm());
  const double nearest2 =
      nearest_orbit_range_within(c.site, c.line, c.slack) * std::max(0.0, depth - c.slack - b.slack);
  // The second divided difference of the positions takes the weights w; of the observers'
  // positions it is their own acceleration, which the object's adds to.
  const double wa = 2.0 / (h1 * (h1 + h2)), wb = -2.0 / (h1 * h2), wc = 2.0 / (h2 * (h1 + h2));
  const double pull = ORBIT_PULL_MARGIN * constants::EGM96_MU / (ORBIT_FLOOR_RADIUS_KM * ORBIT_FLOOR_RADIUS_KM) +
                      (wa * a.site + wb * b.site + wc * c.site).norm();
  const double escape = std::sqrt(2.0 * constants::EGM96_MU / ORBIT_FLOOR_RADIUS_KM);
  // The farthest each step of the object relative to its observers may go (the first step's, and
  // what follows from it below, were worked out with the first two detections).
  const double step2 = escape * h2 + (c.site - b.site).norm();
  // Each step goes z·|g| sideways at least; with the depths at their least, what is left of the
  // step bounds how far the depths may change.
  const double side3 = std::max(0.0, g2.norm() - shift2);
  if (!(first_step_fits_ && nearest2 * side3 <= step2)) return false;
  const double reach1 = reach1_;
  const double reach3 = std::sqrt(step2 * step2 - nearest2 * side3 * nearest2 * side3);
  const double far1 = far1_;
  const double far3 = side3 > 0.0 ? std::min(FARTHEST_ORBIT_RANGE_KM, step2 / side3) : FARTHEST_ORBIT_RANGE_KM;
  // The middle depth lies within reach of both ends' and beyond its own floor.
  const double low1 = low1_, low3 = std::max(nearest2, nearest1_ - reach3);
  if (!(low1 <= far1 && low3 <= far3)) return false;
  // The depths (z1, z3) of the two ends: a box, cut to |z3 − z1| <= reach1 + reach3.
  const double reach = reach1 + reach3;
  std::array<Eigen::Vector2d, 8> corners{};
  std::array<Eigen::Vector2d, 8> clipped{};
  std::size_t count = 4;
  corners[0] = {low1, low3};
  corners[1] = {far1, low3};
  corners[2] = {far1, far3};
  corners[3] = {low1, far3};
  for (const double sign : {1.0, -1.0}) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const Eigen::Vector2d& p = corners[i];
      const Eigen::Vector2d& q = corners[(i + 1) % count];
      const double fp = sign * (p.y() - p.x()) - reach, fq = sign * (q.y() - q.x()) - reach;
      if (fp <= 0.0) clipped[kept++] = p;
      if ((fp < 0.0 && fq > 0.0) || (fq < 0.0 && fp > 0.0)) clipped[kept++] = p + fp / (fp - fq) * (q - p);
    }
    if (kept == 0) return false;
    corners = clipped;
    count = kept;
  }
  // Sideways, the divided difference is wa·z1·g1 + wc·z3·g3 (the middle point has none); the
  // slack may shorten it by wa·z1·shift1 + wc·z3·shift3. It is positively homogeneous and convex in
  // the depths, so where it ever falls within the pull it does so on the region's edge too.
  const Eigen::Vector2d xa = wa * g0_, xc = wc * g2;
  const double la = wa * shift0_, lc = wc * shift2;
  double least = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < count; ++i) {
    const Eigen::Vector2d& p = corners[i];
    const Eigen::Vector2d d = corners[(i + 1) % count] - p;
    least = std::min(least, least_on_edge(p.x() * xa + p.y() * xc, d.x() * xa + d.y() * xc, la * p.x() + lc * p.y(),
                                          la * d.x() + lc * d.y()));
  }
  return !(least > pull);
}

}  // namespace nv
