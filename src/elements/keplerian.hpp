// Classical Keplerian elements and the conic conversions between them and a position and
// velocity. Elements from a state always have i in [0, π] and Ω, ω, M in [0, 2π).
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "core/constants.hpp"
#include "core/error.hpp"
#include "frames/cartesian_vector.hpp"

namespace nv {

using constants::TWO_PI;

// fmod(x, 2π), plus 2π when negative; NaN stays NaN.
double wrap_two_pi(double angle);

struct PositionVelocity {
  CartesianVector position;
  CartesianVector velocity;
};

struct KeplerianElements {
  double semi_major_axis = 0.0;  // km
  double eccentricity = 0.0;
  double inclination = 0.0;            // rad
  double ascending_node = 0.0;         // rad
  double argument_of_periapsis = 0.0;  // rad
  double mean_anomaly = 0.0;           // rad

  double periapsis() const { return semi_major_axis * (1.0 - eccentricity); }
  double apoapsis() const { return semi_major_axis * (eccentricity + 1.0); }

  // Elements of an elliptic position and velocity with μ [km³/s²]; failure texts name the
  // degenerate case (zero position or angular momentum, non-elliptic energy).
  static std::expected<KeplerianElements, Error> from_position_velocity(const CartesianVector& r,
                                                                        const CartesianVector& v, double mu);
  // Position and velocity of the elements (a > 0, 0 ≤ e < 1); Kepler's equation by Halley
  // iteration with a Newton fallback, at most 20 steps.
  std::expected<PositionVelocity, Error> to_position_velocity(double mu) const;

  friend bool operator==(const KeplerianElements&, const KeplerianElements&) = default;
};

// Period [s] of the two-body orbit through r, v; fails for non-elliptic energy.
std::expected<double, Error> keplerian_period(const CartesianVector& r, const CartesianVector& v, double mu);

}  // namespace nv
