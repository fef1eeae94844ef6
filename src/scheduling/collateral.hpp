// Collateral collects: which committed looks, pointed at one target, certifiably held another
// target inside the sensor's field of view (widened by that target's 3-sigma position error) for
// the whole look. A capture counts as an uncontrolled sample of the caught target.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>

#include <Eigen/Core>

#include "core/error.hpp"
#include "elements/ephemeris.hpp"
#include "scheduling/solve_records.hpp"

namespace nv {

// Bisections one containment proof may spend (one ephemeris lookup each).
inline constexpr int FIELD_OF_VIEW_BISECTION_BUDGET = 64;

// The boresight of one look, linear between its start and its end.
struct LookGeometry {
  double duration = 0.0;   // s
  double tolerance = 0.0;  // rad: the narrowest bound worth refining
  Eigen::Vector3d observer_start = Eigen::Vector3d::Zero();
  Eigen::Vector3d observer_end = Eigen::Vector3d::Zero();
  Eigen::Vector3d boresight_start = Eigen::Vector3d::UnitX();
  Eigen::Vector3d boresight_end = Eigen::Vector3d::UnitX();
  ModifiedJulianDate start;
};

// True only when a bound proves the candidate stays within `threshold` of the boresight for the
// whole look, given `rate_bound` on the rate of its off-boresight angle and its angles at the two
// ends. Bisects first in, first out, at most FIELD_OF_VIEW_BISECTION_BUDGET times per call; a
// sample outside, a missing position or a spent budget answers false.
bool certify_within_field_of_view(const LookGeometry& look, const Ephemeris& candidate, double threshold,
                                  double rate_bound, double angle_start, double angle_end);

// Where one look's sensor is and where it points at one epoch.
struct Pointing {
  Eigen::Vector3d sensor_position = Eigen::Vector3d::Zero();
  Eigen::Vector3d line_of_sight = Eigen::Vector3d::UnitX();
  double field_of_view = 0.0;
  ModifiedJulianDate epoch;
};

struct Sweep {
  double duration = 0.0;
  double field_of_view = 0.0;
  double tolerance = 0.0;
  Eigen::Vector3d sensor_velocity = Eigen::Vector3d::Zero();
  double boresight_rate = 0.0;
  Pointing start;
  Pointing end;
};

std::optional<Pointing> sensor_pointing_at(const SolveInput& input, const ScheduledSensorTask& look,
                                           const ModifiedJulianDate& epoch);
std::optional<Sweep> boresight_sweep(const Pointing& start, const Pointing& end);
// Angle between the line of sight and the direction to `position`; +inf when not finite.
double angle_from_boresight(const Pointing& pointing, const Eigen::Vector3d& position);

// Caught target id -> the goal looks (schedule order) that caught it. Empty without ephemerides
// or horizon. Fails (ValueError) only when an epoch difference across time systems cannot be
// taken.
std::expected<CollateralMap, Error> find_collateral_collects(const SolveInput& input,
                                                             std::span<const ScheduledSensorTask> looks);

}  // namespace nv
