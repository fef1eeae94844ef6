// One-way light time of a target in uniform motion over the light time, in closed form, with the
// Jacobians that the measurement partials chain through.
#pragma once

#include <Eigen/Core>
#include <expected>
#include <optional>

#include "core/error.hpp"
#include "core/reference_frame.hpp"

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
  Eigen::Vector3d target_velocity;              // v as given (inertial: v + ω × r in a rotating frame)
  // ω of the frame the geometry is expressed in; zero for an inertial one. Where it is not zero the
  // light time was solved inertially, the partials above are with respect to the inertial target
  // velocity v + ω × r, and `retarded_velocity` is the rate seen in the rotating axes.
  Eigen::Vector3d frame_rate = Eigen::Vector3d::Zero();

  // No retardation: every chained derivative reduces to the geometric one.
  static RetardedGeometry identity(const Eigen::Vector3d& rho, const Eigen::Vector3d& rho_dot,
                                   const Eigen::Vector3d& v);
};

// Solves |ρ − v τ| = c τ. Nothing when the target moves at or above c; the error
// "retarded satellite state is not finite" for a non-finite input or light time. Without
// `with_partials` only the retarded position and velocity, τ and dτ/dt are filled (the same
// values, bit for bit) and the Jacobians are left zero: a fit evaluates the values many times
// more often than it needs their derivatives.
std::expected<std::optional<RetardedGeometry>, Error> light_time_linear_geometry(const Eigen::Vector3d& rho,
                                                                                 const Eigen::Vector3d& rho_dot,
                                                                                 const Eigen::Vector3d& v,
                                                                                 bool with_partials = true);

// The identity geometry when `correct` is false or no retarded solution exists.
std::expected<RetardedGeometry, Error> retarded_geometry(bool correct, const Eigen::Vector3d& rho,
                                                         const Eigen::Vector3d& rho_dot, const Eigen::Vector3d& v,
                                                         bool with_partials = true);

// The Earth's rotation vector in the axes of `frame`: ω ẑ for the Earth-fixed frames (ITRF,
// PEF), zero for the inertial ones.
Eigen::Vector3d frame_rotation_vector(ReferenceFrame frame);

// The same in a frame rotating at `omega`, with the target at `target_position` (both in that
// frame). Light travels straight in an inertial frame, not in a rotating one: the solve runs in the
// inertial frame that coincides with the rotating one at reception (velocities + ω × r), and the
// retarded velocity is brought back to the rotating axes. Over a GEO light time of 0.12 s the
// Earth turns 1.8″, which the rotating-frame solve would put into the line of sight.
std::expected<RetardedGeometry, Error> retarded_geometry(bool correct, const Eigen::Vector3d& rho,
                                                         const Eigen::Vector3d& rho_dot, const Eigen::Vector3d& v,
                                                         const Eigen::Vector3d& target_position,
                                                         const Eigen::Vector3d& omega, bool with_partials = true);

}  // namespace nv
