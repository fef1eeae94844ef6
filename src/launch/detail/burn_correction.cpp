#include "launch/detail/burn_correction.hpp"

#include <cmath>

#include <Eigen/Dense>

namespace nv::detail {
namespace {

// How often an update whose trial cannot be flown is halved before the solve gives up.
constexpr int MAX_UNFLOWN_HALVINGS = 10;

}  // namespace

std::optional<CartesianVector> solve_burn_correction(const BurnResidual& residual, CartesianVector guess,
                                                     const BurnCorrection& settings) {
  CartesianVector x = guess;
  auto r = residual(x);
  if (!r) return std::nullopt;
  // A finite burn is flown by adaptive steps, so its outcome moves by the steps' own error (up to
  // some 1e-6 km/s at the end of a burn of seconds) wherever the step sequence changes: near its
  // tolerance a full Newton update can land on the wrong side of such a jump, worse than the
  // point it left. The best point met is kept, and answers when the last one does not.
  CartesianVector best = x;
  double best_miss = INFINITY;
  for (int update = 0;; ++update) {
    const double miss = r->magnitude();
    if (!std::isfinite(miss)) return std::nullopt;
    if (miss < settings.tolerance) return x;
    if (miss < best_miss) {
      best = x;
      best_miss = miss;
    }
    if (update == settings.max_updates) break;
    Eigen::Matrix3d jacobian;
    for (int j = 0; j < 3; ++j) {
      // A trial that cannot be flown (an arc into the ground, most often) is stepped around: the
      // column is differenced backward instead.
      std::optional<CartesianVector> rj;
      double signed_step = 0.0;
      for (double h : {settings.difference_step, -settings.difference_step}) {
        CartesianVector shifted = x;
        (j == 0 ? shifted.x : j == 1 ? shifted.y : shifted.z) += h;
        rj = residual(shifted);
        signed_step = h;
        if (rj) break;
      }
      if (!rj) return std::nullopt;
      jacobian.col(j) = ((*rj - *r).to_eigen()) / signed_step;
    }
    Eigen::PartialPivLU<Eigen::Matrix3d> lu(jacobian);
    const double det = lu.determinant();
    if (!(std::isfinite(det) && det != 0.0)) return std::nullopt;
    CartesianVector step = CartesianVector::from_eigen(lu.solve(-r->to_eigen()));
    const double length = step.magnitude();
    if (!std::isfinite(length)) return std::nullopt;
    if (settings.step_limit && length > *settings.step_limit) step = (*settings.step_limit / length) * step;
    if (settings.fractions.empty()) {
      // A full update whose trial cannot be flown is shortened until one can.
      std::optional<CartesianVector> rt;
      CartesianVector trial = x;
      for (int halving = 0; halving <= MAX_UNFLOWN_HALVINGS && !rt; ++halving) {
        trial = x + std::ldexp(1.0, -halving) * step;
        rt = residual(trial);
      }
      if (!rt) return std::nullopt;
      x = trial;
      r = rt;
      continue;
    }
    bool accepted = false;
    for (double fraction : settings.fractions) {
      const CartesianVector trial = x + fraction * step;
      auto rt = residual(trial);
      if (!rt) continue;  // the shorter fractions may still fly
      if (rt->magnitude() < miss) {
        x = trial;
        r = rt;
        accepted = true;
        break;
      }
    }
    if (!accepted) return std::nullopt;
  }
  if (r->magnitude() <= settings.final_tolerance) return x;
  if (best_miss <= settings.final_tolerance) return best;
  return std::nullopt;
}

std::string unflown_trial_cause(const PropagationError& failure) {
  if (failure.kind == PropagationErrorKind::SatelliteDecayed)
    return "a trial arc passes below the Earth's surface (" + failure.to_string() + ")";
  return "a trial flight failed: " + failure.to_string();
}

}  // namespace nv::detail
