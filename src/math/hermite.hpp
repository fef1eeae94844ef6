// Closed-form Hermite interpolation between two timed endpoints: the cubic from positions and
// velocities, the quintic from positions, velocities and accelerations. h is the interval length
// in seconds and tau the fraction of it (0 at the start, 1 at the end); velocities are position
// units per second, accelerations per second squared. Nothing is checked: h = 0 gives
// non-finite velocities and tau outside [0, 1] extrapolates.
//
// The ephemeris lookups, the sensor access grid and the integrators call these once per sample,
// so they are allocation-free and never fail.
#pragma once

#include <Eigen/Core>

namespace nv::math {

struct HermiteEndpoint {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
};

struct HermiteState {
  Eigen::Vector3d position;
  Eigen::Vector3d velocity;
};

HermiteState cubic_hermite_state(const Eigen::Vector3d& p0, const Eigen::Vector3d& v0, const Eigen::Vector3d& p1,
                                 const Eigen::Vector3d& v1, double h, double tau);
// The position of cubic_hermite_state, bit for bit, without the velocity work.
Eigen::Vector3d cubic_hermite_position(const Eigen::Vector3d& p0, const Eigen::Vector3d& v0,
                                       const Eigen::Vector3d& p1, const Eigen::Vector3d& v1, double h, double tau);
HermiteState quintic_hermite_state(const HermiteEndpoint& start, const HermiteEndpoint& end, double h, double tau);

}  // namespace nv::math
