// A position with an optional velocity: the input and result of every vector-level frame
// conversion. A conversion returns a velocity exactly when it was given one.
#pragma once

#include <optional>

#include <Eigen/Core>

namespace nv::frames {

struct StatePair {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();      // km
  std::optional<Eigen::Vector3d> velocity = std::nullopt;  // km/s
};

// The Earth's rotation rate of every velocity term of the rotating frames (rad/s).
inline constexpr double EARTH_ROTATION_RATE = 7.2921158553e-5;

// ω × r with ω = (0, 0, EARTH_ROTATION_RATE).
inline Eigen::Vector3d earth_rate_cross(const Eigen::Vector3d& r) {
  return {-EARTH_ROTATION_RATE * r.y(), EARTH_ROTATION_RATE * r.x(), 0.0};
}

}  // namespace nv::frames
