// Observed-minus-expected residual of one observation against one expected state: per-channel
// deltas, the angular separation, and the closure of an observed position against the expected
// orbit in its radial / in-track / cross-track axes.
#pragma once

#include <Eigen/Core>
#include <expected>
#include <optional>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "estimation/observation/observation.hpp"

namespace nv {

struct ObservationResidual {
  ModifiedJulianDate epoch;
  std::optional<double> cross_line_of_sight;  // km
  double time = 0.0;                          // s, −in-track / expected speed
  double radial = 0.0;                        // km
  double in_track = 0.0;
  double cross_track = 0.0;
  double velocity = 0.0;  // km/s
  double radial_velocity = 0.0;
  double in_track_velocity = 0.0;
  double cross_track_velocity = 0.0;
  double beta = 0.0;                           // rad
  double height = 0.0;                         // km
  std::optional<double> right_ascension;       // rad, wrapped to [−π, π)
  std::optional<double> declination;           // rad
  std::optional<double> range;                 // km
  std::optional<double> range_rate;            // km/s
  std::optional<double> right_ascension_rate;  // rad/s
  std::optional<double> declination_rate;      // rad/s
  std::optional<double> tdoa;                  // s
  std::optional<double> fdoa;                  // Hz
  std::optional<double> angle;                 // rad
  std::optional<double> angular_rate;          // rad/s
};

// The residual of `observation` against `expected`, which must share the observer's epoch as
// stored; `expected` is converted into the observation's frame.
std::expected<ObservationResidual, Error> residual_against_state(const Observation& observation,
                                                                 const CartesianState& expected);

// Closure of an observed-position state against `expected` in the expected RIC axes.
std::expected<ObservationResidual, Error> orbit_relative_residual(const CartesianState& observed,
                                                                  const CartesianState& expected);

// The smallest target displacement [km] that explains a TDOA residual `tdoa_residual` [s].
double tdoa_closure_distance(const Eigen::Vector3d& expected, const Eigen::Vector3d& observer,
                             const Eigen::Vector3d& second, double tdoa_residual);

}  // namespace nv
