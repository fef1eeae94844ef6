// One-way light time of a target in uniform motion over the light time, in closed form, with the
// Jacobians that the measurement partials chain through.
#pragma once

#include <Eigen/Core>
#include <expected>
#include <optional>

#include "core/error.hpp"

namespace nv {

inline constexpr double SPEED_OF_LIGHT_KM_S = 299792.458;
inline constexpr double SPEED_OF_LIGHT_SQUARED = 89875517873.68175;  // km²/s²

// Relative geometry of the target at the emission time as seen at the reception epoch.
struct RetardedGeometry {
  Eigen::Vector3d retarded_position;            // ρ' = target at emission − observer at reception
  Eigen::Vector3d retarded_velocity;            // dρ'/dt at the reception epoch
  double light_time = 0.0;                      // τ ≥ 0
  double light_time_rate = 0.0;                 // dτ/dt
  Eigen::Matrix3d position_jacobian;            // M = ∂ρ'/∂ρ
  Eigen::Vector3d light_time_rate_by_position;  // ∂τ̇/∂r_target
  Eigen::Vector3d light_time_rate_by_velocity;  // ∂τ̇/∂v_target
  Eigen::Vector3d target_velocity;              // v as given

  // No retardation: every chained derivative reduces to the geometric one.
  static RetardedGeometry identity(const Eigen::Vector3d& rho, const Eigen::Vector3d& rho_dot,
                                   const Eigen::Vector3d& v);
};

// Solves |ρ − v τ| = c τ. Nothing when the target moves at or above c; the error
// "retarded satellite state is not finite" for a non-finite input or light time.
std::expected<std::optional<RetardedGeometry>, Error> light_time_linear_geometry(const Eigen::Vector3d& rho,
                                                                                 const Eigen::Vector3d& rho_dot,
                                                                                 const Eigen::Vector3d& v);

// The identity geometry when `correct` is false or no retarded solution exists.
std::expected<RetardedGeometry, Error> retarded_geometry(bool correct, const Eigen::Vector3d& rho,
                                                         const Eigen::Vector3d& rho_dot, const Eigen::Vector3d& v);

}  // namespace nv
