/*
 * Plans how a distant chaser reaches the target: a two-impulse Lambert leg onto a drift orbit,
 * then a coast that closes the remaining gap up to a handoff. The composer tries a ladder of drift
 * durations and keeps the candidate with the lowest total delta-v. Without phasing gates, the
 * handoff comes from the drift orbit's analytic state. With gates, the leg is re-aimed, flown on a
 * copy of the chaser and accepted only if one condition window spans the whole flight. Some
 * failures cost one rung of the ladder, while others end the planning.
 */
#include "rpo/far_field.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "bodies/satellite/maneuver.hpp"
#include "core/constants.hpp"
#include "twobody/arc_clearance.hpp"

namespace nv {
namespace {

using constants::PI;

// The drift-scale ladder: coast durations in target periods, tried in this order.
constexpr std::array<double, 6> DRIFT_SCALES = {0.5, 1.0, 2.0, 4.0, 8.0, 16.0};
// Cap on |Δa| as a fraction of the target's radius: nine tenths of the handoff bound, so the
// analytic handoff lands inside it.
constexpr double OFFSET_FRACTION_CAP = 0.9 * 0.001;
// The smallest in-track gap planned for, in range boundaries.
constexpr double MINIMUM_GAP_BOUNDARIES = 10.0;
// In-track gap of the analytic handoff state [km]: 1 m from the target along the drift orbit.
constexpr double HANDOFF_GAP = 0.001;
// How far before the arrival impulse the pre-arrival arc is cut, at most [s].
constexpr double PRE_ARRIVAL_CUT = 0.001;

RPOPlannerError stopped(std::string text) { return RPOPlannerError::PropagationFailed{std::move(text)}; }
RPOPlannerError targeting(TargetingError error) { return RPOPlannerError::Targeting{std::move(error)}; }

// NaN-ignoring extremes (a NaN loses to any number; two NaNs stay NaN).
double max_ignoring_nan(double a, double b) { return std::fmax(a, b); }
double min_ignoring_nan(double a, double b) { return std::fmin(a, b); }

// The arrival point is filled in only when a candidate becomes the best so far; until then it
// holds its default.
struct Candidate {
  LambertLeg leg;
  Handoff handoff;
  CartesianVector desired_arrival{};
};

// The re-aimed leg flown on a copy of the chaser from departure through the handoff: both
// impulses executed, the pre-arrival arc cut just short of the arrival impulse so the flown table
// holds the post-burn state at the arrival epoch.
std::expected<Ephemeris, RPOPlannerError> fly_far_field(const Satellite& chaser, const LambertLeg& leg,
                                                        const ModifiedJulianDate& handoff_epoch, TimeSpan arc_step) {
  // Burns are executed on a clone, so each rung of the ladder starts from the same unburned
  // chaser.
  Satellite copy = chaser.clone();
  const auto burns = leg.trial_burns();
  if (auto done = execute_maneuver(copy, burns[0].get_maneuver(), std::nullopt, true); !done)
    return std::unexpected(stopped(done.error().to_string()));
  std::vector<CartesianState> states;
  {
    // This arc must be taken before the second burn is executed below, so that it shows the motion
    // up to arrival under the first burn alone.
    auto arc = copy.propagate_window(leg.departure_epoch, leg.arrival_epoch, arc_step, ReferenceFrame::TEME);
    if (!arc) return std::unexpected(stopped(arc.error().to_string()));
    const Ephemeris pre_arrival = **arc;
    const auto flight = leg.time_of_flight();
    if (!flight) return std::unexpected(targeting(flight.error()));
    // Half the flight time keeps the cut after departure on very short legs: a one-hour leg is cut
    // 1 ms before arrival, a 1 ms leg 0.5 ms before.
    const double cut_seconds = min_ignoring_nan(flight->in_seconds() / 2.0, PRE_ARRIVAL_CUT);
    const ModifiedJulianDate cut = leg.arrival_epoch.sub_span(TimeSpan::from_seconds(cut_seconds));
    for (std::size_t i = 0; i < pre_arrival.knots.size(); ++i) {
      // Knots at or after the cut are dropped and one state exactly at the cut is added, so the
      // pre-burn state at the arrival epoch never enters the table beside the post-burn one.
      if (!(pre_arrival.knots.epoch(i) < cut)) break;
      states.push_back(pre_arrival.knots[i]);
    }
    auto at_cut = state_inside(pre_arrival, cut);
    if (!at_cut) return std::unexpected(stopped("the pre-arrival chaser arc is incomplete"));
    states.push_back(std::move(*at_cut));
  }
  if (auto done = execute_maneuver(copy, burns[1].get_maneuver(), std::nullopt, true); !done)
    return std::unexpected(stopped(done.error().to_string()));
  auto coast = copy.propagate_window(leg.arrival_epoch, handoff_epoch, arc_step, ReferenceFrame::TEME);
  if (!coast) return std::unexpected(stopped(coast.error().to_string()));
  const EphemerisKnots& knots = (*coast)->knots;
  for (std::size_t i = 0; i < knots.size(); ++i) states.push_back(knots[i]);
  auto flown = Ephemeris::from_states_placeholder_norad(chaser.id, std::move(states));
  if (!flown) return std::unexpected(stopped("the flown far-field arc is empty"));
  // The table is built with a placeholder number, which is replaced here by the chaser's own, or
  // by 99999 when it has none.
  flown->norad_id = chaser.norad_id ? static_cast<std::int32_t>(*chaser.norad_id) : 99999;
  return std::move(*flown);
}

}  // namespace

// Works on a copy made for the window, so the caller's satellite is left as it was, and returns
// the arc by value so it outlives that copy.
std::expected<Ephemeris, PropagationError> propagate_teme_arc(const Satellite& satellite,
                                                              const ModifiedJulianDate& start,
                                                              const ModifiedJulianDate& end, TimeSpan step) {
  Satellite copy = satellite.copy_for_window(start, end);
  auto arc = copy.propagate_window(start, end, step, ReferenceFrame::TEME);
  if (!arc) return std::unexpected(std::move(arc.error()));
  return **arc;
}

std::expected<std::vector<RPOWindow>, Error> propagated_trajectory_windows(const PropagatedTrajectoryView& trajectory,
                                                                           const Ephemeris& target_arc,
                                                                           const RPOConstraints& gates,
                                                                           const TimeSpan& scan_step) {
  return find_condition_windows(trajectory, target_arc, gates, step_seconds(scan_step));
}

std::expected<bool, Error> propagated_axis_holds_sign(const PropagatedTrajectoryView& trajectory, int axis,
                                                      const TimeSpan& scan_step) {
  return keeps_strict_side(trajectory, axis, step_seconds(scan_step));
}

std::expected<FarFieldComposition, RPOPlannerError> compose_far_field(const FarFieldInputs& inputs,
                                                                      const Ephemeris& target_arc,
                                                                      const ModifiedJulianDate& earliest_start,
                                                                      const ModifiedJulianDate& deadline,
                                                                      double mean_motion) {
  const Satellite& chaser = *inputs.chaser;
  // The arc runs one step past the deadline, so lookups near the deadline still fall inside the
  // table.
  auto chaser_arc = propagate_teme_arc(chaser, earliest_start, deadline.add_span(inputs.arc_step), inputs.arc_step);
  if (!chaser_arc) return std::unexpected(stopped(chaser_arc.error().to_string()));

  const double period = 2.0 * PI / mean_motion;
  // Time held back for the work after the far field: a quarter period plus the longest of the two
  // minimum durations and one period. With a 5400 s period and minimums of 3600 and 7200 s this is
  // 1350 + 7200 = 8550 s. A NaN minimum drops out, and the period then acts as the floor.
  const double reserve =
      period / 4.0 + max_ignoring_nan(max_ignoring_nan(inputs.rendezvous_minimum_duration.in_seconds(),
                                                       inputs.proximity_operations_minimum_duration.in_seconds()),
                                      period);
  const ModifiedJulianDate far_deadline = deadline.sub_span(TimeSpan::from_seconds(reserve));

  const auto target_start = state_inside(target_arc, earliest_start);
  if (!target_start) return std::unexpected(stopped("the target arc does not cover its start"));
  const auto chaser_start = state_inside(*chaser_arc, earliest_start);
  if (!chaser_start) return std::unexpected(stopped("the chaser arc does not cover its start"));
  if (!target_start->velocity) return std::unexpected(stopped("the target arc carries no velocity"));

  // The in-track gap at the start, positive when the chaser leads the target.
  const CartesianVector& r_t = target_start->position;
  const CartesianVector& r_c = chaser_start->position;
  const CartesianVector h = r_t.cross(*target_start->velocity);
  const CartesianVector h_hat = (1.0 / h.magnitude()) * h;
  // The signed angle from target to chaser about the target's orbit normal, between -π and π, so a
  // chaser more than half a revolution ahead counts as trailing. At a radius of 7000 km, 0.01 rad
  // gives a gap of 70 km.
  const double theta = std::atan2(h_hat.dot(r_t.cross(r_c)), r_t.dot(r_c));
  const double radius = r_t.magnitude();
  const double gap = radius * theta;
  // A zero gap counts as leading so that the offset does not vanish; a NaN gap stays NaN and is
  // caught by the finite checks in the loop.
  const double sign = gap == 0.0 ? 1.0 : (std::isnan(gap) ? NAN : (gap > 0.0 ? 1.0 : -1.0));
  // Even a chaser that starts close gets a drift to plan: with a 5 km boundary and a 20 km gap, 50
  // km is used.
  const double planned_gap = max_ignoring_nan(std::fabs(gap), MINIMUM_GAP_BOUNDARIES * inputs.range_boundary);
  const TimeSpan sweep_step = TimeSpan::from_seconds(period / 8.0);

  std::optional<Candidate> best;
  std::optional<RPOPlannerError> last_error;
  bool phasing_failed = false;
  const bool unconstrained = inputs.phasing.is_unconstrained();

  for (const double scale : DRIFT_SCALES) {
    // A drift orbit offset by Δa closes its gap at 1.5·n·Δa, and n times the period is 2π. A 50 km
    // gap in one period therefore needs about 5.3 km. In half a period it would need 10.6 km, but
    // at a radius of 7000 km the cap holds it to 6.3 km.
    const double offset =
        sign * min_ignoring_nan(planned_gap / (1.5 * mean_motion * scale * period), OFFSET_FRACTION_CAP * radius);
    // The gap this offset can really close in the allotted time. The capped half-period case above
    // covers about 29.7 km, not 50, so the leg has to arrive that much closer. Without the cap
    // this returns the planned gap.
    const double drift_gap =
        sign * min_ignoring_nan(scale * period * 1.5 * mean_motion * std::fabs(offset), planned_gap);
    if (offset == 0.0 || !std::isfinite(offset) || drift_gap == 0.0 || !std::isfinite(drift_gap)) continue;
    const DriftOrbit drift{offset, drift_gap};

    auto leg = sweep_lambert_legs(*chaser_arc, target_arc, drift, earliest_start, far_deadline, sweep_step, sweep_step,
                                  mean_motion, FAR_FIELD_MU);
    // A failed sweep costs only this rung; the error is kept in case no rung succeeds, and a later
    // one overwrites it.
    if (!leg) {
      last_error = targeting(std::move(leg.error()));
      continue;
    }

    const auto coast = drift.gap_closure_duration(mean_motion);
    if (!coast) return std::unexpected(stopped("the drift coast never closes its gap"));
    const ModifiedJulianDate handoff_epoch = leg->arrival_epoch.add_span(*coast);
    // The handoff is held to the full deadline, whereas the reserve shortens only the sweep; a
    // handoff exactly on the deadline is refused.
    if (!(handoff_epoch < deadline)) continue;
    // The drift coast is planned two-body as the leg is, and lasts half a revolution or more: a
    // drift orbit that dips into the sensible atmosphere would not keep its periods.
    if (!orbit_clears_height(leg->aim_point, leg->arrival_velocity, FAR_FIELD_MU, COAST_FLOOR_HEIGHT_KM)) {
      last_error = targeting(TargetingError::LegBelowFloor{"the drift orbit", COAST_FLOOR_HEIGHT_KM});
      continue;
    }
    const auto target_at_handoff = state_inside(target_arc, handoff_epoch);
    if (!target_at_handoff) return std::unexpected(stopped("the target arc does not reach the handoff"));

    std::optional<Candidate> candidate;
    // With no phasing gates there is nothing to check along the way, so the leg is not flown. The
    // handoff is read from the same drift offset, a metre from the target on the side the chaser
    // came from.
    if (unconstrained) {
      if (std::isnan(sign)) return std::unexpected(stopped("the far field could not close its gap"));
      const DriftOrbit beside{offset, HANDOFF_GAP * sign};
      auto chaser_state = beside.arrival_state_along(*target_at_handoff, target_arc, FAR_FIELD_MU);
      if (!chaser_state) return std::unexpected(targeting(std::move(chaser_state.error())));
      auto handoff = Handoff::create(*target_at_handoff, *chaser_state);
      if (!handoff) return std::unexpected(targeting(std::move(handoff.error())));
      candidate = Candidate{*leg, std::move(*handoff)};
    } else {
      auto reaimed =
          reaim_leg(chaser, *leg, leg->aim_point, FAR_FIELD_MU, DEFAULT_REAIM_ITERATIONS, DEFAULT_REAIM_TOLERANCE);
      if (!reaimed) {
        last_error = targeting(std::move(reaimed.error()));
        continue;
      }
      const LambertLeg& flown_leg = reaimed->leg;
      auto flown = fly_far_field(chaser, flown_leg, handoff_epoch, inputs.arc_step);
      // Unlike a failed re-aim, which moves on to the next rung, a failed flight ends the
      // planning.
      if (!flown) return std::unexpected(std::move(flown.error()));
      const std::array<ModifiedJulianDate, 1> burn_epochs{flown_leg.arrival_epoch};
      auto view =
          PropagatedTrajectoryView::view(target_arc, *flown, flown_leg.departure_epoch, handoff_epoch, burn_epochs);
      if (!view) return std::unexpected(targeting(std::move(view.error())));
      auto windows = propagated_trajectory_windows(*view, target_arc, inputs.phasing, inputs.scan_step);
      if (!windows) return std::unexpected(stopped(windows.error().message()));
      bool covered = false;
      for (const RPOWindow& w : *windows) {
        // One window has to hold from departure through handoff. For a flight from 0 to 100 min, a
        // window of 0 to 100 passes, but 0 to 60 together with 61 to 100 does not.
        if (!(flown_leg.departure_epoch < w.start_epoch) && !(w.end_epoch < handoff_epoch)) {
          covered = true;
          break;
        }
      }
      if (!covered) {
        phasing_failed = true;
        continue;
      }
      const auto flown_at_handoff = state_inside(*flown, handoff_epoch);
      if (!flown_at_handoff) return std::unexpected(stopped("the flown chaser arc does not reach the handoff"));
      auto handoff = Handoff::create(*target_at_handoff, *flown_at_handoff);
      if (!handoff) return std::unexpected(targeting(std::move(handoff.error())));
      candidate = Candidate{flown_leg, std::move(*handoff)};
    }

    // Both branches aim at the sweep leg's arrival point, which re-aiming never moves.
    if (!best || candidate->leg.total_delta_v() < best->leg.total_delta_v()) {
      best = std::move(*candidate);
      // Must follow the move, which overwrites the whole candidate including this field.
      best->desired_arrival = leg->aim_point;
    }
  }

  if (best) return FarFieldComposition{best->desired_arrival, std::move(best->leg), std::move(best->handoff)};
  // A rung that failed its phasing gates outranks any targeting error kept from another rung.
  if (phasing_failed && !unconstrained) return std::unexpected(RPOPlannerError::NoFarFieldComposition{});
  if (last_error) return std::unexpected(std::move(*last_error));
  // Reached only when each rung was skipped without recording an error; the answer then carries
  // the span between the sweep's start and its deadline.
  const auto span = targeting_seconds_between(far_deadline, earliest_start);
  if (!span) return std::unexpected(targeting(span.error()));
  return std::unexpected(targeting(TargetingError::NonPositiveSpan{*span}));
}

}  // namespace nv
