// A constant-thrust arc with mass depletion, and the thrust acceleration it adds to the force
// model on the arc.
#pragma once

#include <expected>

#include <Eigen/Core>

#include "core/reference_frame.hpp"
#include "propagation/propagation_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

inline constexpr double STANDARD_GRAVITY = 9.80665;  // m/s²

struct FiniteBurn {
  Eigen::Vector3d direction = Eigen::Vector3d::UnitY();  // any non-zero length
  double thrust = 0.0;                                   // N
  double isp = 0.0;                                      // s
  double initial_mass = 0.0;                             // kg at the burn start
  double duration = 0.0;                                 // s
  ModifiedJulianDate start;
  // RIC: radial, in-track, cross-track components of the instantaneous state; anything else:
  // TEME components as given.
  ReferenceFrame frame = ReferenceFrame::TEME;
  // The thrust keeps acting past the end at the end's mass (the integrator's view inside a
  // burning arc, see propagate_with_finite_burn); the propellant stops at the end either way.
  bool runs_on = false;

  // Burn start + duration, rounded to the nanosecond.
  ModifiedJulianDate end() const;
};

// A burn direction must have a finite, non-zero length: a zero or non-finite one normalises to
// NaN and would carry NaN into every state after the burn. InvalidManeuver otherwise.
std::expected<void, PropagationError> check_burn_direction(const Eigen::Vector3d& direction);

// Mass [kg] at `epoch`: the propellant used since the start (none before it, all of the burn
// after its end), floored at zero. An epoch whose system cannot be compared counts as the start.
double burn_mass(const FiniteBurn& burn, const ModifiedJulianDate& epoch);

// Thrust acceleration [km/s², TEME] at `epoch`; zero outside the burn (1 ns slack each side,
// none after the end for a burn that runs on) and once the mass is spent.
Eigen::Vector3d finite_burn_acceleration(const FiniteBurn& burn, const ModifiedJulianDate& epoch,
                                         const Eigen::Vector3d& r, const Eigen::Vector3d& v);

// The burn's unit direction in TEME for the state (r, v).
Eigen::Vector3d direction_to_inertial(const FiniteBurn& burn, const Eigen::Vector3d& r, const Eigen::Vector3d& v);

}  // namespace nv
