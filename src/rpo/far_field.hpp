// The far field of an RPO plan: when the chaser starts outside the Clohessy-Wiltshire
// neighbourhood of the target, a Lambert leg onto a co-orbital drift orbit, a natural coast that
// closes the in-track gap, and the handoff at its end from which the near field starts. Also the
// arc builder the planner flies both satellites with, and the condition windows of a flown
// relative trajectory.
#pragma once

#include <expected>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "core/constants.hpp"
#include "core/error.hpp"
#include "elements/ephemeris.hpp"
#include "frames/cartesian_vector.hpp"
#include "propagation/propagation_error.hpp"
#include "propagation/rpo/relative_trajectory.hpp"
#include "propagation/rpo/rpo_constraints.hpp"
#include "propagation/rpo/trajectory_scans.hpp"
#include "rpo/handoff.hpp"
#include "rpo/lambert_legs.hpp"
#include "rpo/rpo_planner_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The central-body parameter of every far-field Lambert solve, drift orbit and re-aim [km³/s²].
inline constexpr double FAR_FIELD_MU = constants::WGS84_MU;

// What the composer reads from the planner.
struct FarFieldInputs {
  const Satellite* chaser = nullptr;  // copied for every flight, never changed
  RPOConstraints phasing;
  TimeSpan rendezvous_minimum_duration;
  TimeSpan proximity_operations_minimum_duration;
  double range_boundary = 0.0;  // km
  TimeSpan scan_step;
  TimeSpan arc_step;
};

struct FarFieldComposition {
  CartesianVector desired_arrival;  // the drift orbit's arrival position, the sweep leg's aim point
  LambertLeg leg;                   // the sweep leg, or the re-aimed one under constrained phasing
  Handoff handoff;
};

// The satellite's states in TEME from `start` to `end` at `step` (on a copy; `satellite` is
// never changed), as an ephemeris of its own.
std::expected<Ephemeris, PropagationError> propagate_teme_arc(const Satellite& satellite,
                                                              const ModifiedJulianDate& start,
                                                              const ModifiedJulianDate& end, TimeSpan step);

// The drift-scale ladder: the cheapest far field whose handoff lands before `deadline` and, under
// a constrained phasing set, whose flown arc satisfies the phasing gates continuously from
// departure through handoff.
std::expected<FarFieldComposition, RPOPlannerError> compose_far_field(const FarFieldInputs& inputs,
                                                                      const Ephemeris& target_arc,
                                                                      const ModifiedJulianDate& earliest_start,
                                                                      const ModifiedJulianDate& deadline,
                                                                      double mean_motion);

// The condition windows of a flown trajectory under one gate set, the crossing permissions judged
// first (a violated one gives no windows); the target arc supplies the lighting.
std::expected<std::vector<RPOWindow>, Error> propagated_trajectory_windows(const PropagatedTrajectoryView& trajectory,
                                                                           const Ephemeris& target_arc,
                                                                           const RPOConstraints& gates,
                                                                           const TimeSpan& scan_step);

// Whether the radial (axis 0) or in-track (axis 1) component keeps one strict, finite sign at
// every sample of the flown trajectory.
std::expected<bool, Error> propagated_axis_holds_sign(const PropagatedTrajectoryView& trajectory, int axis,
                                                      const TimeSpan& scan_step);

}  // namespace nv
