// Inspection: viewpoints about the target the chaser must occupy for a quiet dwell, the search
// for the visits one trajectory makes to them, and the rest-to-rest hop tours between them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "elements/ephemeris.hpp"
#include "frames/cartesian_vector.hpp"
#include "propagation/rpo/relative_trajectory.hpp"
#include "propagation/rpo/rpo_constraints.hpp"
#include "propagation/rpo/trajectory_scans.hpp"
#include "propagation/targeting/targeting_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

inline constexpr double DEFAULT_VISIT_DWELL_SECONDS = 300.0;
inline constexpr double DEFAULT_TOLERANCE_FRACTION = 0.1;
inline constexpr double DEFAULT_HOP_PERIOD_FRACTION = 0.25;
inline constexpr std::size_t MAXIMUM_ORDERED_WAYPOINTS = 8;

struct InspectionWaypoint {
  TimeSpan dwell;
  CartesianVector viewpoint;  // km, RIC
  double tolerance;           // km

  // The default dwell and a tolerance of a tenth of the range; refused for a zero or non-finite
  // range.
  static std::expected<InspectionWaypoint, Error> create(const CartesianVector& viewpoint);
  double range() const { return viewpoint.magnitude(); }
  double margin(const CartesianVector& relative_position) const {
    return tolerance - (relative_position - viewpoint).magnitude();
  }
  bool contains(const CartesianVector& relative_position) const { return margin(relative_position) >= 0.0; }
  InspectionWaypoint with_dwell(const TimeSpan& dwell) const;
  InspectionWaypoint with_tolerance(double tolerance) const;
  std::string repr() const;

  friend bool operator==(const InspectionWaypoint&, const InspectionWaypoint&) = default;
};

struct WaypointVisit {
  InspectionWaypoint waypoint;
  ModifiedJulianDate start_epoch;
  ModifiedJulianDate end_epoch;

  TimeSpan dwell() const { return end_epoch - start_epoch; }
  std::string repr() const;
  friend bool operator==(const WaypointVisit&, const WaypointVisit&) = default;
};

struct VisitPlan {
  std::vector<std::uint64_t> order;
  std::vector<double> hop_costs;  // km/s
  double total_delta_v = 0.0;     // km/s

  std::string repr() const;
  friend bool operator==(const VisitPlan&, const VisitPlan&) = default;
};

// Total Δv [km/s] of the rest-to-rest tour from `start` through the waypoints in `order`, each
// leg `leg_duration` long, at mean motion n.
std::expected<double, TargetingError> price_hop_tour(std::span<const InspectionWaypoint> waypoints,
                                                     std::span<const std::uint64_t> order, const CartesianVector& start,
                                                     const TimeSpan& leg_duration, double n);
// The cheapest order by exhaustive search (ties to the lexicographically earlier order); at most
// MAXIMUM_ORDERED_WAYPOINTS waypoints.
std::expected<VisitPlan, TargetingError> plan_hop_tour(std::span<const InspectionWaypoint> waypoints,
                                                       const CartesianVector& start, const TimeSpan& leg_duration,
                                                       double n);
// A quarter of the relative period 2π/n.
TimeSpan default_hop_duration(double n);

// A single coast from the viewpoint at rest in the rotating frame.
std::expected<ClosedFormTrajectory, TargetingError> dwell_coast(double n, const CartesianVector& viewpoint,
                                                                const ModifiedJulianDate& epoch, const TimeSpan& span);

// The spans inside the waypoint's sphere, refined at the sign changes of its margin.
std::expected<std::vector<EpochInterval>, Error> tolerance_intervals(const RelativeTrajectory& trajectory,
                                                                     const InspectionWaypoint& waypoint, double step);
std::vector<EpochInterval> intersect_intervals(std::span<const EpochInterval> a, std::span<const EpochInterval> b);
std::vector<EpochInterval> split_at_epochs(const EpochInterval& interval, std::span<const ModifiedJulianDate> epochs);
std::vector<WaypointVisit> visits_from_intervals(const InspectionWaypoint& waypoint,
                                                 const RelativeTrajectory& trajectory,
                                                 std::span<const EpochInterval> tolerance,
                                                 std::span<const RPOWindow> windows);
// The gate windows a visit must lie in: the crossing permissions, then the windows with the gate
// set's minimum duration set to zero.
std::expected<std::vector<RPOWindow>, Error> visit_gate_windows(const RelativeTrajectory& trajectory,
                                                                const Ephemeris& chief,
                                                                const RPOConstraints& constraints, double step);
std::expected<std::vector<WaypointVisit>, Error> find_waypoint_visits(const InspectionWaypoint& waypoint,
                                                                      const RelativeTrajectory& trajectory,
                                                                      const Ephemeris& chief,
                                                                      const RPOConstraints& constraints, double step);
// The earliest visit of every waypoint, sorted stably by start; nothing when one has none.
std::expected<std::optional<std::vector<WaypointVisit>>, Error> natural_waypoint_visits(
    std::span<const InspectionWaypoint> waypoints, const RelativeTrajectory& trajectory, const Ephemeris& chief,
    const RPOConstraints& constraints, double step);

}  // namespace nv
