// Spherical-harmonic gravity of the Earth by Pines' singularity-free recursion.
//
// The formulation works with the direction cosines of the body-fixed position and the derived
// Legendre functions A(n,m)(u) = d^m P_n(u)/du^m, so it stays finite on the polar axis, where
// the classical latitude-longitude form divides by cos(latitude). The tables are unnormalised,
// so no per-term normalisation factor is needed up to the carried degree 36.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "forces/gravity/gravity_coefficients.hpp"

namespace nv::bodies {

// The acceleration [km/s^2] and its partial derivatives with respect to the inertial position
// [1/s^2]: gradient(i, j) = d acceleration_i / d position_j (symmetric, since gravity is a
// potential field).
struct GravityWithGradient {
  Eigen::Vector3d acceleration;
  Eigen::Matrix3d gradient;
};

// -mu x / |x|^3 [km/s^2] at x [km]; zero at the origin. The central term of every evaluation.
Eigen::Vector3d point_mass_acceleration(const Eigen::Vector3d& position, double mu);

// Point mass plus the zonal terms J2 to J4 (unnormalised) in closed form, at a body-fixed
// position with z along the spin axis [km], for equatorial radius `r_eq` [km]; zero at the origin.
Eigen::Vector3d zonal_acceleration(const Eigen::Vector3d& position, double mu, double j2, double j3, double j4,
                                   double r_eq);

// Scratch space of the recursion, owned by one caller and reused across evaluations so that an
// evaluation allocates nothing. One workspace serves one evaluation at a time; the tables it
// reads are shared read-only by every thread.
class PinesWorkspace {
 public:
  // Serves degrees up to `capacity`: five zeroed arrays of capacity + 4 doubles.
  explicit PinesWorkspace(std::uint32_t capacity);

  std::uint32_t capacity() const { return capacity_; }

  // The total gravitational acceleration (central term plus harmonics) in the inertial frame,
  // km/s^2, at `position` (inertial, km). `rotation` rotates body-fixed vectors into that
  // inertial frame (body-fixed = rotation^T * position). The degree and order summed is
  // `degree` when given and not above the table's maximum, else the maximum, and never above
  // the workspace capacity; 0 and 1 give the point mass alone. A zero position gives zero.
  Eigen::Vector3d acceleration(const Eigen::Vector3d& position, const Eigen::Matrix3d& rotation,
                               const GravityCoefficients& table, std::optional<std::uint32_t> degree = std::nullopt);

  // As `acceleration`, with the gradient of the acceleration with respect to the inertial
  // position (for variational equations and state-transition matrices).
  GravityWithGradient acceleration_and_gradient(const Eigen::Vector3d& position, const Eigen::Matrix3d& rotation,
                                                const GravityCoefficients& table,
                                                std::optional<std::uint32_t> degree = std::nullopt);

 private:
  template <bool WithGradient>
  GravityWithGradient evaluate(const Eigen::Vector3d& position, const Eigen::Matrix3d& rotation,
                               const GravityCoefficients& table, std::optional<std::uint32_t> degree);

  std::uint32_t capacity_;
  std::size_t length_;  // capacity + 4
  // c(m), s(m), then three rolling rows of A(n, m), each `length_` long.
  std::vector<double> storage_;
};

}  // namespace nv::bodies
