/*
 * Evaluates a quintic between two endpoints as a weighted sum of their six vectors, with one set
 * of scalar weights for position and its tau-derivatives for velocity.
 */
#include "math/hermite.hpp"

namespace nv::math {

HermiteState quintic_hermite_state(const HermiteEndpoint& start, const HermiteEndpoint& end, double h, double tau) {
  const double t2 = tau * tau;
  const double t3 = t2 * tau;
  const double t4 = t3 * tau;
  const double t5 = t4 * tau;
  const double hh = h * h;

  // Position weights h0 and h5 sum to 1, both 0.5 at tau = 0.5. Velocity weights carry h and
  // acceleration weights h², turning per-second quantities into per-tau ones.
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

  Eigen::Vector3d position =
      ((((start.position * h0 + start.velocity * h1) + start.acceleration * h2) + end.position * h5) +
       end.velocity * h4) +
      end.acceleration * h3;
  // The d weights differentiate by tau, so dividing by h restores units per second.
  Eigen::Vector3d velocity =
      (((((start.position * d0 + start.velocity * d1) + start.acceleration * d2) + end.position * d5) +
        end.velocity * d4) +
       end.acceleration * d3) /
      h;
  return {position, velocity};
}

}  // namespace nv::math
