// The family stage: the judgement of one candidate geometry (a grid row of one family entered at
// one insertion epoch). It builds the geometry and checks, in a fixed order, that it fits the
// deadline, comes inside the range boundary, falls under a gate set the profile states, keeps the
// crossings that set permits, occupies every inspection waypoint (naturally or by a hop tour) and
// has a condition window. A candidate that fails is a ranked rejection, never an error: the rank
// says how far it got, and the planner keeps the furthest one per family.
//
// Errors are only the epoch conversions the reference tables cannot make and a scan step the
// scans refuse.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "elements/ephemeris.hpp"
#include "enums/relative_orbit_family.hpp"
#include "propagation/rpo/families.hpp"
#include "propagation/rpo/phase_classifier.hpp"
#include "propagation/rpo/relative_trajectory.hpp"
#include "propagation/rpo/rpo_constraints.hpp"
#include "propagation/rpo/waypoint_visits.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The farthest from the target, as a fraction of its orbital radius, that a range boundary or a
// family geometry may reach. The relative-motion models are linear about the target: the
// second-order gravity terms they drop are 3ρ/r of the linear ones (6% here), and the straight
// in-track axis leaves the orbit's circle by ρ²/2r (1% of the range here). Farther out a seed is
// no longer what truth flies.
inline constexpr double MAXIMUM_LINEAR_RANGE_RATIO = 0.02;

// What the gating reads of the profile.
struct GatingProfile {
  double range_boundary = 0.0;  // km
  double dwell_ratio = DEFAULT_DWELL_RATIO;
  std::span<const InspectionWaypoint> waypoints;
  const RPOConstraints* rendezvous = nullptr;
  const RPOConstraints* proximity_operations = nullptr;
  // The farthest a geometry may reach from the target [km]; a geometry beyond it is rejected.
  double linear_extent = INFINITY;

  const RPOConstraints& governing(bool is_proximity_operations) const {
    return is_proximity_operations ? *proximity_operations : *rendezvous;
  }
};

// A rejected candidate: how far it got through the stage (0 to 7) and why, in the operator's terms.
struct StageRejection {
  std::uint8_t rank = 0;
  std::string reason;
  friend bool operator==(const StageRejection&, const StageRejection&) = default;
};

// How the waypoints are occupied: the visits in the order taken, the indices of their waypoints
// in the profile's list, and the hop tour (with its plan and its burns) when natural motion did
// not cover them.
struct WaypointOccupancy {
  std::vector<WaypointVisit> visits;
  std::vector<std::uint64_t> visit_order;
  std::optional<VisitPlan> visit_plan;
  std::optional<ClosedFormTrajectory> hop_tour;
  std::vector<RelativeBurn> hop_burns;
};

// A geometry that passed every gate up to its condition windows.
struct GatedGeometry {
  FamilyInsertion insertion;
  bool is_proximity_operations = false;
  RPOConstraints governing;
  WaypointOccupancy occupancy;
  std::vector<RPOWindow> windows;
  std::vector<RelativeBurn> family_burns;  // empty with a hop tour (its burns travel with it)

  // The hop tour when there is one, else the geometry.
  const ClosedFormTrajectory& flown() const { return occupancy.hop_tour ? *occupancy.hop_tour : insertion.trajectory; }
};

using GatingOutcome = std::variant<GatedGeometry, StageRejection>;

// Phase names as the stage's reasons write them.
inline const char* stage_phase_name(bool is_proximity_operations) {
  return is_proximity_operations ? "proximity-operations" : "rendezvous";
}

// Steps from the build through the condition windows, on an insertion already built (or the
// error its builder gave). `deadline` bounds the geometry and every hop-tour dwell.
std::expected<GatingOutcome, Error> gate_family_insertion(const GatingProfile& profile, double scan_step,
                                                          const std::expected<FamilyInsertion, TargetingError>& built,
                                                          const ModifiedJulianDate& deadline, double n,
                                                          const Ephemeris& target_arc);

// The longest stay (total order of its seconds; the later among equals), or nothing.
std::optional<RPOStay> longest_stay(std::span<const RPOStay> stays);

// The geometry's own impulses at its interior boundaries: the next segment's start velocity minus
// the previous segment propagated to the boundary.
std::vector<RelativeBurn> family_burns(const ClosedFormTrajectory& geometry);

}  // namespace nv
