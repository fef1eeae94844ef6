// The knot-interval step of the close-approach scan of two arcs on one grid, shared by the scan
// of one pair and the population screen that visits only the intervals a pair can matter in:
// both must reach the same candidates bit for bit, so both evaluate an interval here.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include <Eigen/Core>

#include "events/close_approach/constellation_screens.hpp"
#include "events/close_approach/pairwise_search.hpp"

namespace nv::detail {

constexpr double SCAN_VELOCITY_FLOOR = 1e-20;  // (km/s)²

// Relative position and velocity of the pair at one knot, with |dr|², |dv|² and dr·dv.
struct RelativeKnot {
  Eigen::Vector3d dr;
  Eigen::Vector3d dv;
  double u = 0.0;
  double w = 0.0;
  double c = 0.0;
};

inline RelativeKnot relative_knot(const ScreeningArc& primary, const ScreeningArc& secondary, std::size_t k) {
  RelativeKnot knot{primary.position(k) - secondary.position(k), primary.velocity(k) - secondary.velocity(k)};
  knot.u = knot.dr.squaredNorm();
  knot.w = knot.dv.squaredNorm();
  knot.c = knot.dr.dot(knot.dv);
  return knot;
}

// Half the step times the largest relative acceleration of the interval's cubic, squared: the
// most its curve bends away from the tangent line at a knot within half a step, (a h^2 / 2)^2
// with h half the step. The cubic's second derivative is linear in time, so the larger of its
// values at the two knots bounds it over the interval.
inline double interval_bend_squared(const Eigen::Vector3d& dr0, const Eigen::Vector3d& dv0, const Eigen::Vector3d& dr1,
                                    const Eigen::Vector3d& dv1, double step_seconds) {
  // step^2 times the second derivative at each knot; (a h^2 / 2) = (step^2 a) / 8.
  const Eigen::Vector3d chord = 6.0 * (dr1 - dr0);
  const Eigen::Vector3d at0 = chord - step_seconds * (4.0 * dv0 + 2.0 * dv1);
  const Eigen::Vector3d at1 = step_seconds * (2.0 * dv0 + 4.0 * dv1) - chord;
  return std::max(at0.squaredNorm(), at1.squaredNorm()) / 64.0;
}

// The gate of one scan: its threshold and the half step that widens it at each knot.
struct ScanGate {
  double step_seconds = 0.0;
  double threshold_km = 0.0;
  double h = 0.0;
  double t2 = 0.0;
  double h2 = 0.0;

  ScanGate(double step, double threshold)
      : step_seconds(step),
        threshold_km(threshold),
        h(step / 2.0),
        t2(3.0 * threshold * threshold),
        h2(3.0 * (step / 2.0) * (step / 2.0)) {}

  // Whether the interval's curve may come within the threshold in the half step next to a knot:
  // the knot's separation less half a step at its relative speed and the bend over it.
  bool near(double u, double w, double bend2) const {
    const double reach = threshold_km + h * std::sqrt(w) + std::sqrt(bend2);
    return u <= reach * reach;
  }
};

// What a flagged interval offers the scan: the smallest squared separation of its two knots and
// its refined minimum, and where in the interval (0 or 1 for a knot, else the refined time).
struct IntervalMinimum {
  double squared = 0.0;
  double fraction = 0.0;
};

// Nothing when the interval is not flagged: the range rate does not turn from closing to
// opening and neither knot lies within the gate widened by half a step of its relative speed and
// by the most the interval's relative cubic bends over that half step. The bend keeps the test
// sound where the relative motion curves within one interval (the perigee of an eccentric orbit
// against a low one), which straight-line motion alone would pass over.
inline std::optional<IntervalMinimum> flagged_interval_minimum(const RelativeKnot& k0, const RelativeKnot& k1,
                                                               const ScanGate& gate) {
  bool flagged = k0.c <= 0.0 && k1.c >= 0.0;
  if (!flagged) {
    const double bend2 = interval_bend_squared(k0.dr, k0.dv, k1.dr, k1.dv, gate.step_seconds);
    // The square-root-free bound ((a + b + c)^2 <= 3 (a^2 + b^2 + c^2)) holds for every near
    // knot, so most intervals stop here.
    const double room = gate.t2 + 3.0 * bend2;
    const bool maybe0 = k0.u <= room + gate.h2 * k0.w;
    const bool maybe1 = k1.u <= room + gate.h2 * k1.w;
    if (maybe0 || maybe1)
      flagged = (maybe0 && gate.near(k0.u, k0.w, bend2)) || (maybe1 && gate.near(k1.u, k1.w, bend2));
  }
  if (!flagged) return std::nullopt;
  const double step = gate.step_seconds;
  const double tau0 = k0.w > SCAN_VELOCITY_FLOOR ? std::clamp(-k0.c / (step * k0.w), 0.0, 1.0) : 0.5;
  const HermiteMinimum refined = hermite_refine_min_distance(k0.dr, k0.dv, k1.dr, k1.dv, step, tau0);
  const double d2 = refined.distance * refined.distance;
  const double m = std::min(k0.u, d2);
  const double m2 = std::min(k1.u, m);
  return IntervalMinimum{m2, k1.u < m ? 1.0 : (k0.u < d2 ? 0.0 : refined.tau)};
}

}  // namespace nv::detail
