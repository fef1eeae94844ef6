// What every stage of one solve reads: the target arc and mean motion, where the near field starts
// and the chaser's state relative to the target there, the far field when one was composed, and
// the planner's settings. Built once per solve and only read afterwards.
#pragma once

#include <cmath>
#include <optional>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/ephemeris.hpp"
#include "enums/planning_options.hpp"
#include "propagation/targeting/maneuver.hpp"
#include "rpo/candidate_scoring.hpp"
#include "rpo/far_field.hpp"
#include "rpo/insertion_transfer.hpp"
#include "rpo/rpo_profile.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct PlanningContext {
  const Satellite* chaser = nullptr;
  const Satellite* target = nullptr;
  const RPOProfile* profile = nullptr;
  SharedEphemeris target_arc;       // TEME, earliest start to deadline plus one arc step
  double mean_motion = 0.0;         // rad/s
  double linear_extent = INFINITY;  // km: how far from the target a geometry may reach
  ModifiedJulianDate near_field_start;
  ModifiedJulianDate deadline;
  CartesianState relative_state;  // the chaser at the near-field start, RIC, static convention
  std::optional<FarFieldComposition> far_field;
  TimeSpan scan_step;
  TimeSpan arc_step;
  ManeuverObjective objective = ManeuverObjective::MINIMUM_BURN_COUNT;
  bool verify_with_truth = true;

  ScoringContext scoring;  // what candidate scoring reads of the above

  const Ephemeris& arc() const { return target_arc.get(); }
  NearFieldStart near_field() const { return NearFieldStart{near_field_start, relative_state, mean_motion}; }
};

}  // namespace nv
