// The three-unknown Newton solve every scenario burn correction runs: a forward-difference
// Jacobian, an LU solve of the 3 × 3 system, an optional cap on the update's norm and an
// optional line search over fractions of the update. Each evaluation flies a scratch copy of the
// vehicle; an evaluation that cannot be flown (nothing returned) is stepped around: a Jacobian
// column is differenced backward, a full update is halved until it flies, a line search goes on
// to its shorter fractions. The solve fails only when the guess itself, or every way around,
// cannot be flown.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "frames/cartesian_vector.hpp"
#include "propagation/propagation_error.hpp"

namespace nv::detail {

using BurnResidual = std::function<std::optional<CartesianVector>(const CartesianVector&)>;

struct BurnCorrection {
  double difference_step;                  // per component, in the unknown's unit
  double tolerance;                        // converged when the residual norm is below it
  double final_tolerance;                  // accepted after the last update when at most this
  int max_updates;                         // updates before the final evaluation
  std::optional<double> step_limit;        // an update longer than this is scaled down to it
  std::span<const double> fractions = {};  // tried in order until the residual shrinks; empty: full steps
};

// The unknown that brings the residual within tolerance, or nothing.
std::optional<CartesianVector> solve_burn_correction(const BurnResidual& residual, CartesianVector guess,
                                                     const BurnCorrection& settings);

// Why a correction whose last unflyable trial failed with `failure` did not converge, as its
// refusal goes on to say it: a trial that met the ground says so, any other names its error.
std::string unflown_trial_cause(const PropagationError& failure);

}  // namespace nv::detail
