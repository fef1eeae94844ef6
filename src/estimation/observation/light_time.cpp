/*
 * Turns a target's relative state at reception into its state when the light left, by solving a
 * quadratic for the light time and differentiating it. The first overload of retarded_geometry
 * wraps the solver and supplies the identity geometry when there is no solution. The overload with
 * a rotation vector shifts velocities to inertial ones, calls the same solver and takes the
 * rotation out of the result.
 */
#include "estimation/observation/light_time.hpp"

#include <cmath>

#include <Eigen/Dense>

#include "frames/state_pair.hpp"

namespace nv {

RetardedGeometry RetardedGeometry::identity(const Eigen::Vector3d& rho, const Eigen::Vector3d& rho_dot,
                                            const Eigen::Vector3d& v) {
  // The initialiser stops before frame_rate, which keeps its zero default, so the member order of
  // the struct matters here.
  return {rho, rho_dot, 0.0, 0.0, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), v};
}

std::expected<std::optional<RetardedGeometry>, Error> light_time_linear_geometry(const Eigen::Vector3d& rho,
                                                                                 const Eigen::Vector3d& rho_dot,
                                                                                 const Eigen::Vector3d& v,
                                                                                 bool with_partials) {
  const auto not_finite = [] {
    return std::unexpected(Error::invalid_argument("retarded satellite state is not finite"));
  };
  const double e = rho.squaredNorm();
  const double f = v.squaredNorm();
  if (!std::isfinite(e) || !std::isfinite(f)) return not_finite();
  const double k = SPEED_OF_LIGHT_SQUARED - f;
  if (!(k > 0.0)) return std::optional<RetardedGeometry>{};
  // k τ² + 2 g τ − e = 0; each branch is the positive root in the form free of cancellation.
  const double g = rho.dot(v);
  // A target at rest 299792.458 km away has g = 0 and h = c², so τ = e / h = 1 s. When rho is
  // zero, e, g and h all vanish and 0/0 gives the NaN that the check below turns into an error.
  const double h = std::sqrt(g * g + k * e);
  const double tau = g >= 0.0 ? e / (g + h) : (h - g) / k;
  if (!std::isfinite(tau)) return not_finite();

  const double c = SPEED_OF_LIGHT_KM_S;
  RetardedGeometry out;
  out.retarded_position = rho - v * tau;
  const double r_prime = out.retarded_position.norm();
  const Eigen::Vector3d u = out.retarded_position / r_prime;
  // Differentiating |ρ'| = c τ gives dτ/dt = u·ρ̇ / (c + u·v). The divisor stays positive because
  // speeds at or above c have already returned.
  const double a = c + u.dot(v);
  out.light_time = tau;
  out.light_time_rate = u.dot(rho_dot) / a;
  out.retarded_velocity = rho_dot - v * out.light_time_rate;
  out.target_velocity = v;
  if (!with_partials) {
    out.position_jacobian.setZero();
    out.light_time_rate_by_position.setZero();
    out.light_time_rate_by_velocity.setZero();
    return out;
  }
  out.position_jacobian = Eigen::Matrix3d::Identity() - v * u.transpose() / a;
  const Eigen::Matrix3d n = (Eigen::Matrix3d::Identity() - u * u.transpose()) / r_prime;
  const Eigen::Matrix3d nm_t = (n * out.position_jacobian).transpose();
  // n is ∂u/∂ρ', so nm_t carries a change of position into u; r_vec and g_vec are the position
  // gradients of u·ρ̇ and of the divisor a.
  const Eigen::Vector3d r_vec = nm_t * rho_dot;
  const Eigen::Vector3d g_vec = nm_t * v;
  out.light_time_rate_by_position = (r_vec - out.light_time_rate * g_vec) / a;
  // The target velocity enters twice: directly through ρ̇ and v, which gives the u terms, and
  // through ρ' with ∂ρ'/∂v = −τ M, which gives the −τ terms.
  out.light_time_rate_by_velocity = ((u - tau * r_vec) - out.light_time_rate * (u - tau * g_vec)) / a;
  return out;
}

std::expected<RetardedGeometry, Error> retarded_geometry(bool correct, const Eigen::Vector3d& rho,
                                                         const Eigen::Vector3d& rho_dot, const Eigen::Vector3d& v,
                                                         bool with_partials) {
  if (!correct) return RetardedGeometry::identity(rho, rho_dot, v);
  auto solved = light_time_linear_geometry(rho, rho_dot, v, with_partials);
  if (!solved) return std::unexpected(solved.error());
  if (!*solved) return RetardedGeometry::identity(rho, rho_dot, v);
  return **solved;
}

Eigen::Vector3d frame_rotation_vector(ReferenceFrame frame) {
  if (frame == ReferenceFrame::ITRF || frame == ReferenceFrame::PEF) return {0.0, 0.0, frames::EARTH_ROTATION_RATE};
  return Eigen::Vector3d::Zero();
}

std::expected<RetardedGeometry, Error> retarded_geometry(bool correct, const Eigen::Vector3d& rho,
                                                         const Eigen::Vector3d& rho_dot, const Eigen::Vector3d& v,
                                                         const Eigen::Vector3d& target_position,
                                                         const Eigen::Vector3d& omega, bool with_partials) {
  if (!correct || omega.isZero(0.0)) return retarded_geometry(correct, rho, rho_dot, v, with_partials);
  auto solved =
      light_time_linear_geometry(rho, rho_dot + omega.cross(rho), v + omega.cross(target_position), with_partials);
  if (!solved) return std::unexpected(solved.error());
  // The fallback takes the unshifted velocities and leaves frame_rate at zero, so the chained
  // partials add no rotation terms.
  if (!*solved) return RetardedGeometry::identity(rho, rho_dot, v);
  RetardedGeometry out = **solved;
  out.retarded_velocity -= omega.cross(out.retarded_position);
  out.frame_rate = omega;
  return out;
}

}  // namespace nv
