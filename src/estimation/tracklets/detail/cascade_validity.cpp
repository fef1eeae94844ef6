#include "estimation/tracklets/detail/cascade_validity.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "estimation/tracklets/detail/cascade_repairs.hpp"

namespace nv::detail::cascade {

namespace {

// The largest apparent acceleration of an object in units of its squared angular rate. An object
// passing at distance d with speed v shows a rate r = (v/d)·cos²θ and an acceleration
// 2·(v/d)²·cos³θ·sinθ, θ its angle from the point of closest approach: 2·tanθ·r², under 6 while
// θ is under 72 degrees (an orbit's curvature adds far less). Low-orbit stares seen down to 15
// degrees of elevation keep every pass whole at 4; at 2 they were cut. Three unrelated detections
// turn by about their rate squared over their angular step, tens of times their squared rate
// across a field of a few degrees.
constexpr double MAX_ACCELERATION_PER_RATE_SQUARED = 6.0;
// Noise floors of the acceleration that three detections measure that a turn may exceed.
constexpr double ACCELERATION_SIGMAS = 10.0;

}  // namespace

bool turns_off(const MotionFitSamples& samples, std::size_t a, std::size_t b, std::size_t c) {
  const double h1 = samples.times[b] - samples.times[a], h2 = samples.times[c] - samples.times[b];
  if (!(h1 > 0.0 && h2 > 0.0)) return false;
  const Eigen::Vector3d& centre = samples.directions[b];
  const Eigen::Vector3d east = centre.unitOrthogonal(), north = centre.cross(east);
  const auto plane = [&](std::size_t d) -> Eigen::Vector2d {
    const Eigen::Vector3d& u = samples.directions[d];
    const double depth = u.dot(centre);
    if (!(depth > 0.0)) return Eigen::Vector2d::Constant(std::numeric_limits<double>::infinity());
    return {u.dot(east) / depth, u.dot(north) / depth};
  };
  const Eigen::Vector2d pa = plane(a), pb = plane(b), pc = plane(c);
  const Eigen::Vector2d rate = (pc - pa) / (h1 + h2);
  const Eigen::Vector2d acceleration = 2.0 * ((pc - pb) / h2 - (pb - pa) / h1) / (h1 + h2);
  // The acceleration's noise along one axis, from the three detections' floors.
  const double sa = samples.noise_floors[a] / h1, sc = samples.noise_floors[c] / h2;
  const double sb = samples.noise_floors[b] * (1.0 / h1 + 1.0 / h2);
  const double noise = 2.0 / (h1 + h2) * std::sqrt(sa * sa + sb * sb + sc * sc);
  const double bound = MAX_ACCELERATION_PER_RATE_SQUARED * rate.squaredNorm() + ACCELERATION_SIGMAS * noise;
  return !(acceleration.norm() <= bound);
}

std::vector<std::vector<std::size_t>> keep_one_object_motion(const MotionFitSamples& samples,
                                                             std::vector<std::vector<std::size_t>> segments) {
  std::vector<std::vector<std::size_t>> out;
  out.reserve(segments.size());
  const OutlierTest outlier = [&](const std::vector<std::size_t>& piece, std::size_t m) {
    return turns_off(samples, piece[piece.size() - 2], piece.back(), m);
  };
  for (auto& segment : segments) {
    for (auto& piece : trim_outliers(segment, outlier)) out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace nv::detail::cascade
