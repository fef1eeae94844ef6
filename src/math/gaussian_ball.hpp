// The probability that a three-dimensional normal point lies within a ball about the origin: the
// exact law of a range under a Gaussian dispersion, which a margin linearised along the line of
// sight misses wherever the spread runs across it.
#pragma once

#include <Eigen/Core>

namespace nv {

// P(|x| ≤ radius) and P(|x| > radius), each accurate on its own (the smaller to about 1e-22),
// for x normal with `mean` and `covariance` (symmetric, positive semi-definite, finite). In the
// covariance's principal axes the component of largest variance is integrated in closed form and
// the other two by Gauss-Legendre quadrature over ±10 sigma of their own spread, each mapped onto
// the ball's chord so that the square-root edge of the chord does not slow the rule. Directions
// without spread are points. A negative radius gives (0, 1); a NaN anywhere gives NaN.
struct BallProbability {
  double inside;
  double outside;
};
BallProbability gaussian_ball_probability(const Eigen::Vector3d& mean, const Eigen::Matrix3d& covariance,
                                          double radius);

}  // namespace nv
