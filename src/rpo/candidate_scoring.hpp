// The last step of the family stage before its verdict: which requirements the effect consists
// of (the first qualifying condition window, then each visit), their success probability under
// the profile's dispersion, the epoch at which the effect is complete, the four checks of the
// effect verdict, and the candidate plan with its report.
//
// Scoring never rejects: a plan whose verdict is not met is still returned, and the family stage
// turns it into its last-ranked rejection. Its only errors are an epoch difference the reference
// tables cannot make and a scan step the success model refuses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/ephemeris.hpp"
#include "enums/relative_orbit_family.hpp"
#include "propagation/rpo/relative_trajectory.hpp"
#include "propagation/rpo/rpo_constraints.hpp"
#include "propagation/rpo/waypoint_visits.hpp"
#include "propagation/targeting/maneuver.hpp"
#include "propagation/targeting/maneuver_plan.hpp"
#include "rpo/rpo_plan.hpp"
#include "rpo/rpo_profile.hpp"
#include "rpo/success_model.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// What the planner knows of the whole solve when it scores a candidate.
struct ScoringContext {
  SharedEphemeris target_arc;           // inertial, for the lighting gates
  double mean_motion = 0.0;             // the target's, rad/s
  ModifiedJulianDate near_field_start;  // reference epoch of the initial covariance
  ModifiedJulianDate deadline;
  std::vector<TrialBurn> far_field_burns;  // departure then arrival, or none
};

// One candidate geometry as the family stage hands it over.
struct ScoredCandidate {
  RelativeOrbitFamily family = RelativeOrbitFamily::NMC;
  bool is_proximity_operations = false;
  const RPOConstraints* governing = nullptr;  // the governing gate set
  CartesianState insertion_state;             // RIC, static convention
  std::optional<ManeuverPlan> transfer;
  const ClosedFormTrajectory* flown = nullptr;
  std::vector<RelativeBurn> family_burns;
  std::vector<RelativeBurn> hop_burns;
  std::vector<RPOWindow> windows;  // ascending
  std::vector<WaypointVisit> visits;
  std::vector<std::uint64_t> visit_order;
};

// The requirement set: the first window lasting at least the governing minimum duration
// ("condition window"), then "visit 1", "visit 2", ... in visit order.
std::expected<std::vector<RPORequirement>, Error> candidate_requirements(const RPOConstraints& governing,
                                                                         std::span<const RPOWindow> windows,
                                                                         std::span<const WaypointVisit> visits);

// The model the plan is scored with: the profile's dispersion, the target's mean motion and arc,
// the near-field start as reference, and the transfer's paired burns, then the family burns, then
// the hop burns.
std::expected<RPOSuccessModel, Error> candidate_success_model(const RPOProfile& profile, double scan_step,
                                                              const ScoringContext& context,
                                                              const ScoredCandidate& candidate);

// The later of the earliest qualifying window start plus the minimum duration and the latest
// visit end; nothing unless every waypoint was visited and some window qualifies.
std::expected<std::optional<ModifiedJulianDate>, Error> effect_completion_epoch(const RPOConstraints& governing,
                                                                                std::span<const RPOWindow> windows,
                                                                                std::span<const WaypointVisit> visits,
                                                                                std::size_t waypoint_count);

std::expected<RPOPlan, Error> score_candidate_plan(const RPOProfile& profile, double scan_step,
                                                   const ScoringContext& context, ScoredCandidate candidate);

}  // namespace nv
