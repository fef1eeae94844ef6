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

// The cubic is defined here so that the lookups calling it once per sample can inline it.
namespace detail {
// Each basis weight is formed as a scalar first and the vector terms are summed left to right,
// so the cubic position is the same whichever entry point computes it.
inline Eigen::Vector3d cubic_position(const Eigen::Vector3d& p0, const Eigen::Vector3d& v0, const Eigen::Vector3d& p1,
                                      const Eigen::Vector3d& v1, double h, double tau) {
  const double t2 = tau * tau;
  const double t3 = t2 * tau;
  const double h00 = 2.0 * t3 - 3.0 * t2 + 1.0;
  const double h10 = h * (t3 - 2.0 * t2 + tau);
  const double h01 = 3.0 * t2 - 2.0 * t3;
  const double h11 = h * (t3 - t2);
  return ((p0 * h00 + v0 * h10) + p1 * h01) + v1 * h11;
}
}  // namespace detail

inline HermiteState cubic_hermite_state(const Eigen::Vector3d& p0, const Eigen::Vector3d& v0, const Eigen::Vector3d& p1,
                                        const Eigen::Vector3d& v1, double h, double tau) {
  const double t2 = tau * tau;
  const double d00 = 6.0 * t2 - 6.0 * tau;
  const double d10 = h * (3.0 * t2 - 4.0 * tau + 1.0);
  const double d11 = h * (3.0 * t2 - 2.0 * tau);
  Eigen::Vector3d velocity = (((p0 * d00 + v0 * d10) - p1 * d00) + v1 * d11) / h;
  return {detail::cubic_position(p0, v0, p1, v1, h, tau), velocity};
}

// The position of cubic_hermite_state, bit for bit, without the velocity work.
inline Eigen::Vector3d cubic_hermite_position(const Eigen::Vector3d& p0, const Eigen::Vector3d& v0,
                                              const Eigen::Vector3d& p1, const Eigen::Vector3d& v1, double h,
                                              double tau) {
  return detail::cubic_position(p0, v0, p1, v1, h, tau);
}
HermiteState quintic_hermite_state(const HermiteEndpoint& start, const HermiteEndpoint& end, double h, double tau);

}  // namespace nv::math
