// The Clohessy-Wiltshire model: linearised two-body motion of a chaser about a circular chief,
// with no J2, drag or third body. Its state transition matrix is closed form in n·t, which is
// what lets plan assembly, schedule templates and the relative-event finders work without a
// numerical propagator.
//
// Relative states are in the chief's RIC axes (radial, in-track, cross-track; km, km/s). The
// matrix acts on the rotating-frame (Hill) velocity; the public surface speaks the static one
// (the inertial relative velocity rotated into RIC), and ρ̇_static = ρ̇_rot + ω × ρ with ω = (0, 0, n).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <Eigen/Core>

#include "elements/cartesian_state.hpp"
#include "frames/cartesian_vector.hpp"
#include "propagation/targeting/targeting_error.hpp"

namespace nv {

using Matrix6d = Eigen::Matrix<double, 6, 6>;

class ClohessyWiltshireModel {
 public:
  // Stamped into the `dynamics_model` of every plan solved under this model.
  static constexpr std::string_view NAME = "Clohessy-Wiltshire";

  // Fails unless the mean motion [rad/s] is finite and strictly positive.
  static std::expected<ClohessyWiltshireModel, TargetingError> create(double mean_motion);
  // n = sqrt(μ/a³); a zero, negative or NaN axis gives NaN and fails as the constructor does.
  static std::expected<ClohessyWiltshireModel, TargetingError> from_semi_major_axis(double semi_major_axis, double mu);
  // The mean orbit of the chief's osculating energy; the frame tag is not examined. A chief that
  // is not bound (energy ≥ 0 or NaN) has no mean motion and is reported with NaN.
  static std::expected<ClohessyWiltshireModel, TargetingError> from_chief_state(const CartesianState& chief_state,
                                                                                double mu);

  double mean_motion() const { return mean_motion_; }
  // 2π/n [s]: the chief's period; relative nodes and tangents recur every half of it.
  double relative_period() const;

  // Φ(t): maps [ρ, ρ̇_hill] at 0 to t; Φ(−t) = Φ(t)⁻¹. A NaN or infinite t gives NaN wherever the
  // entry depends on t.
  Matrix6d state_transition_matrix(double elapsed) const;
  // The in-plane position-versus-velocity determinant (8 − 8c − 3nt·s)/n² [s²]: zero at every
  // whole relative period, where a schedule has no in-plane authority.
  double in_plane_determinant(double elapsed) const;
  // sin(nt)/n [s]: zero at every relative node.
  double cross_track_term(double elapsed) const;
  // (0, 0, n) [rad/s, RIC], whatever the time.
  CartesianVector frame_angular_velocity() const { return {0.0, 0.0, mean_motion_}; }

  std::uint64_t hash() const;
  // "ClohessyWiltshireModel(mean_motion=0.001)"
  std::string repr() const;

  friend bool operator==(const ClohessyWiltshireModel&, const ClohessyWiltshireModel&) = default;

 private:
  explicit ClohessyWiltshireModel(double mean_motion) : mean_motion_(mean_motion) {}
  double mean_motion_;
};

// ρ̇_rot = ρ̇_static − ω × ρ, with the ω the model reports; nothing is validated.
CartesianVector hill_velocity_from_ric(const CartesianVector& ric_position, const CartesianVector& ric_velocity,
                                       const CartesianVector& frame_angular_velocity);
// ρ̇_static = ρ̇_rot + ω × ρ, the exact inverse of hill_velocity_from_ric.
CartesianVector ric_velocity_from_hill(const CartesianVector& ric_position, const CartesianVector& hill_velocity,
                                       const CartesianVector& frame_angular_velocity);

}  // namespace nv
