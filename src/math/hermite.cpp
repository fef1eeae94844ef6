#include "math/hermite.hpp"

namespace nv::math {
namespace {

// Each basis weight is formed as a scalar first and the vector terms are summed left to right,
// so the cubic position is the same whichever entry point computes it.
Eigen::Vector3d cubic_position(const Eigen::Vector3d& p0, const Eigen::Vector3d& v0, const Eigen::Vector3d& p1,
                               const Eigen::Vector3d& v1, double h, double tau) {
  const double t2 = tau * tau;
  const double t3 = t2 * tau;
  const double h00 = 2.0 * t3 - 3.0 * t2 + 1.0;
  const double h10 = h * (t3 - 2.0 * t2 + tau);
  const double h01 = 3.0 * t2 - 2.0 * t3;
  const double h11 = h * (t3 - t2);
  return ((p0 * h00 + v0 * h10) + p1 * h01) + v1 * h11;
}

}  // namespace

HermiteState cubic_hermite_state(const Eigen::Vector3d& p0, const Eigen::Vector3d& v0, const Eigen::Vector3d& p1,
                                 const Eigen::Vector3d& v1, double h, double tau) {
  const double t2 = tau * tau;
  const double d00 = 6.0 * t2 - 6.0 * tau;
  const double d10 = h * (3.0 * t2 - 4.0 * tau + 1.0);
  const double d11 = h * (3.0 * t2 - 2.0 * tau);
  Eigen::Vector3d velocity = (((p0 * d00 + v0 * d10) - p1 * d00) + v1 * d11) / h;
  return {cubic_position(p0, v0, p1, v1, h, tau), velocity};
}

Eigen::Vector3d cubic_hermite_position(const Eigen::Vector3d& p0, const Eigen::Vector3d& v0,
                                       const Eigen::Vector3d& p1, const Eigen::Vector3d& v1, double h, double tau) {
  return cubic_position(p0, v0, p1, v1, h, tau);
}

HermiteState quintic_hermite_state(const HermiteEndpoint& start, const HermiteEndpoint& end, double h, double tau) {
  const double t2 = tau * tau;
  const double t3 = t2 * tau;
  const double t4 = t3 * tau;
  const double t5 = t4 * tau;
  const double hh = h * h;

  const double h0 = 1.0 - 10.0 * t3 + 15.0 * t4 - 6.0 * t5;
  const double h1 = h * (tau - 6.0 * t3 + 8.0 * t4 - 3.0 * t5);
  const double h2 = hh * (0.5 * t2 - 1.5 * t3 + 1.5 * t4 - 0.5 * t5);
  const double h5 = 10.0 * t3 - 15.0 * t4 + 6.0 * t5;
  const double h4 = h * (-4.0 * t3 + 7.0 * t4 - 3.0 * t5);
  const double h3 = hh * (0.5 * t3 - t4 + 0.5 * t5);

  const double d0 = -30.0 * t2 + 60.0 * t3 - 30.0 * t4;
  const double d1 = h * (1.0 - 18.0 * t2 + 32.0 * t3 - 15.0 * t4);
  const double d2 = hh * (tau - 4.5 * t2 + 6.0 * t3 - 2.5 * t4);
  const double d5 = 30.0 * t2 - 60.0 * t3 + 30.0 * t4;
  const double d4 = h * (-12.0 * t2 + 28.0 * t3 - 15.0 * t4);
  const double d3 = hh * (1.5 * t2 - 4.0 * t3 + 2.5 * t4);

  Eigen::Vector3d position = ((((start.position * h0 + start.velocity * h1) + start.acceleration * h2) +
                               end.position * h5) +
                              end.velocity * h4) +
                             end.acceleration * h3;
  Eigen::Vector3d velocity = (((((start.position * d0 + start.velocity * d1) + start.acceleration * d2) +
                                end.position * d5) +
                               end.velocity * d4) +
                              end.acceleration * d3) /
                             h;
  return {position, velocity};
}

}  // namespace nv::math
