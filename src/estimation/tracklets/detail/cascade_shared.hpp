// What the stages of the regime cascade share: the mark of no index, the idle limit of a track
// in cadences, angles between lines of sight, and the test that one orbit joins two detections.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "estimation/tracklets/great_circle_fit.hpp"
#include "estimation/tracklets/orbital_reach.hpp"

namespace nv::detail::cascade {

inline constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
// A track idle for more than this many median cadences has lost its object.
inline constexpr double CADENCE_IDLE_FACTOR = 8.0;
// A committed track keeps a member whose studentized residual is at most this.
inline constexpr double OUTLIER_Z = 30.0;
// A straight-line run predicts across a join with the model error of an apparent acceleration of
// twice its squared rate (about the most a pass shows) rather than the tracker's fifteen times,
// and never more than an eighth of the distance it travels.
inline constexpr double JOIN_LINE_MODEL_DIVISOR = 7.5;
// A quadratic follows the curvature; what it misses is far smaller.
inline constexpr double JOIN_QUADRATIC_MODEL_DIVISOR = 30.0;
// The join gate multiplies the noise; the model error of the motion across a gap is a bound on
// how far the path can bend, and widening it by the whole gate let a track take another object's
// detection a frame later and half a degree off. It is widened by this much instead.
inline constexpr double JOIN_MODEL_TIGHTENING = 2.0;

inline double angle_between(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

inline double declination_of(const Eigen::Vector3d& u) { return std::asin(std::clamp(u.z(), -1.0, 1.0)); }

// Whether one object in an Earth orbit could show detections a and b from their observers: the
// directions' noise (k sigma) widens the test. The fastest rate band lets a short track reach a
// setting object's last detection from a rising one's first; no orbit makes that step.
inline bool one_orbit_reaches(const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
                              std::size_t a, std::size_t b, double k) {
  return reachable_in_earth_orbit(observers[a], samples.directions[a], observers[b], samples.directions[b],
                                  samples.times[b] - samples.times[a],
                                  k * std::max(samples.noise_floors[a], samples.noise_floors[b]));
}

}  // namespace nv::detail::cascade
