/*
 * Builds the closed-form relative-motion model from a mean motion and evaluates its transition
 * matrix, along with the two scalar terms that vanish where impulses lose position authority. The
 * factories all funnel into create, so a model holds a finite, strictly positive n, which the
 * divisions by n rely on. The matrix acts on rotating-frame velocities: a caller holding static
 * RIC velocities converts with hill_velocity_from_ric before applying it and with
 * ric_velocity_from_hill afterwards.
 */
#include "propagation/targeting/clohessy_wiltshire.hpp"

#include <cmath>
#include <limits>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "core/hash.hpp"

namespace nv {

using constants::TWO_PI;

namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// The test is false for NaN as well as for zero and negative axes, so create refuses them all. An
// axis of 7000 km with mu = 398600.4 km³/s² gives about 0.001078 rad/s.
double mean_motion_of_axis(double a, double mu) { return a > 0.0 ? std::sqrt(mu / (a * (a * a))) : NOT_A_NUMBER; }

}  // namespace

std::expected<ClohessyWiltshireModel, TargetingError> ClohessyWiltshireModel::create(double mean_motion) {
  if (!std::isfinite(mean_motion) || !(mean_motion > 0.0))
    return std::unexpected(TargetingError::InvalidMeanMotion{mean_motion});
  return ClohessyWiltshireModel(mean_motion);
}

std::expected<ClohessyWiltshireModel, TargetingError> ClohessyWiltshireModel::from_semi_major_axis(
    double semi_major_axis, double mu) {
  return create(mean_motion_of_axis(semi_major_axis, mu));
}

std::expected<ClohessyWiltshireModel, TargetingError> ClohessyWiltshireModel::from_chief_state(
    const CartesianState& chief_state, double mu) {
  // The energy needs a speed, so a position-only state is refused before the velocity is
  // dereferenced.
  if (!chief_state.velocity) return std::unexpected(TargetingError::MissingVelocity{});
  const double r = chief_state.position.magnitude();
  const double v = chief_state.velocity->magnitude();
  // Orbital energy per unit mass, which fixes the axis as −mu / (2·energy). With r = 7000, v = 7.5
  // and mu = 398600 it is 28.125 − 56.943 = −28.818, an axis of about 6916 km.
  const double energy = v * v / 2.0 - mu / r;
  // An unbound (or degenerate) chief has no mean motion at all: NaN says so, where any number
  // could be read as a mean motion that merely failed the range check.
  if (!(energy < 0.0)) return std::unexpected(TargetingError::InvalidMeanMotion{NOT_A_NUMBER});
  return create(mean_motion_of_axis(-mu / (2.0 * energy), mu));
}

double ClohessyWiltshireModel::relative_period() const { return TWO_PI / mean_motion_; }

// Rows and columns run radial, in-track, cross-track, positions before velocities. Cross-track
// motion is a separate oscillator, uncoupled from the other two axes. The bare nt terms are the
// in-track drift, which grows without bound: a 1 km radial offset at rest in the rotating frame
// moves 6·(0 − 2π) ≈ −37.7 km in-track over one period.
Matrix6d ClohessyWiltshireModel::state_transition_matrix(double t) const {
  const double n = mean_motion_;
  const double nt = n * t;
  const double s = std::sin(nt);
  const double c = std::cos(nt);
  Matrix6d phi;
  // clang-format off
  phi << 4.0 - 3.0 * c,          0.0, 0.0,     s / n,                     2.0 * (1.0 - c) / n,     0.0,
         6.0 * (s - nt),         1.0, 0.0,     -2.0 * (1.0 - c) / n,      (4.0 * s - 3.0 * nt) / n, 0.0,
         0.0,                    0.0, c,       0.0,                       0.0,                     s / n,
         3.0 * n * s,            0.0, 0.0,     c,                         2.0 * s,                 0.0,
         -6.0 * n * (1.0 - c),   0.0, 0.0,     -2.0 * s,                  4.0 * c - 3.0,           0.0,
         0.0,                    0.0, -n * s,  0.0,                       0.0,                     c;
  // clang-format on
  return phi;
}

// Determinant of the matrix block that takes in-plane velocity to in-plane position, shortened
// with s² + c² = 1. It is 16/n² at half a period; after a whole period rounding can leave a small
// residue instead of an exact zero.
double ClohessyWiltshireModel::in_plane_determinant(double t) const {
  const double n = mean_motion_;
  const double nt = n * t;
  return (8.0 - 8.0 * std::cos(nt) - 3.0 * nt * std::sin(nt)) / (n * n);
}

double ClohessyWiltshireModel::cross_track_term(double t) const { return std::sin(mean_motion_ * t) / mean_motion_; }

std::uint64_t ClohessyWiltshireModel::hash() const { return FieldHasher().add(mean_motion_).finish(); }

std::string ClohessyWiltshireModel::repr() const {
  return "ClohessyWiltshireModel(mean_motion=" + format_display(mean_motion_) + ")";
}

// With ω = (0, 0, n), ω × ρ is (−n·y, n·x, 0). For n = 0.001 and y = 1 km, a zero static velocity
// becomes a radial rate of +0.001 km/s.
CartesianVector hill_velocity_from_ric(const CartesianVector& ric_position, const CartesianVector& ric_velocity,
                                       const CartesianVector& frame_angular_velocity) {
  return ric_velocity - frame_angular_velocity.cross(ric_position);
}

// Undoes the other conversion only for the same position and ω, so a propagated velocity must be
// paired with the position propagated to the same time.
CartesianVector ric_velocity_from_hill(const CartesianVector& ric_position, const CartesianVector& hill_velocity,
                                       const CartesianVector& frame_angular_velocity) {
  return hill_velocity + frame_angular_velocity.cross(ric_position);
}

}  // namespace nv
