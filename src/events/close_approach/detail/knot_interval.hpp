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
        t2(2.0 * threshold * threshold),
        h2(2.0 * (step / 2.0) * (step / 2.0)) {}

  bool near(double u, double w) const {
    const double reach = threshold_km + h * std::sqrt(w);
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
// opening and neither knot lies within the gate widened by half a step of its relative speed.
inline std::optional<IntervalMinimum> flagged_interval_minimum(const RelativeKnot& k0, const RelativeKnot& k1,
                                                               const ScanGate& gate) {
  bool flagged = k0.c <= 0.0 && k1.c >= 0.0;
  if (!flagged) {
    // The square-root-free bound holds for every near knot, so most intervals stop here.
    const bool maybe0 = k0.u <= gate.t2 + gate.h2 * k0.w;
    const bool maybe1 = k1.u <= gate.t2 + gate.h2 * k1.w;
    if (maybe0 || maybe1) flagged = (maybe0 && gate.near(k0.u, k0.w)) || (maybe1 && gate.near(k1.u, k1.w));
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
