#include "estimation/tracklets/orbital_reach.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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

}  // namespace nv
