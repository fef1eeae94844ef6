/*
 * Flies a planned rendezvous and writes what the flight shows back into the plan.
 * verify_plan_against_truth works in three stages, each starting from what the one before it left:
 * the far-field leg is re-aimed and flown, the insertion transfer is corrected from the state that
 * flight arrives in, and the near field is flown burn by burn to time its windows. The corrected
 * cost is set against the seed's before the last stage. A stage that cannot go on logs the place
 * and returns, and results already written stay.
 */
#include "rpo/truth_verification.hpp"

#include <algorithm>
#include <cmath>

#include "bodies/satellite/maneuver.hpp"
#include "frames/ric.hpp"
#include "log/log.hpp"
#include "rpo/far_field.hpp"
#include "rpo/handoff.hpp"
#include "rpo/insertion_transfer.hpp"
#include "rpo/lambert_legs.hpp"
#include "targeting/plan_corrector.hpp"

namespace nv {
namespace {

// Keeps the states before and after an impulse apart, so that the flown arc does not hold two
// velocities at one epoch.
constexpr double BURN_CUT_SECONDS = 0.001;  // the flown arc's last state before an impulse
constexpr const char* LOG_TARGET = "norvane::propagation::rpo";

Satellite chaser_from(const Satellite& chaser, const CartesianState& state) {
  return chaser.clone().with_cartesian_state(state);
}

// Only logs: a caller that must fail the plan clears the verdict itself. Returning void lets void
// callers log and leave in one statement.
void stopped(const RPOPlan& plan, const char* stage) {
  NV_DEBUG(LOG_TARGET, "truth verification of the {} plan stopped at {}", enum_text(plan.family), stage);
}

// Corrections that reached their tolerances still fail the plan when they multiplied its cost.
void judge_cost(RPOPlan& plan, double seed_cost) {
  const double truth_cost = plan.total_delta_v();
  // Both limits must be passed to fail. A seed of 0.003 km/s corrected to 0.007 is over twice its
  // cost but within 0.008, so it stands. A NaN cost fails both comparisons and clears the verdict.
  if (truth_cost <= TRUTH_COST_FACTOR * seed_cost || truth_cost <= seed_cost + TRUTH_COST_ALLOWANCE) return;
  plan.report.verdict.truth_satisfied = false;
  NV_DEBUG(LOG_TARGET, "truth verification of the {} plan: corrected against truth it costs {} km/s, its seed {} km/s",
           enum_text(plan.family), truth_cost, seed_cost);
}

struct NearFieldBurn {
  ModifiedJulianDate epoch;
  CartesianVector delta_v;  // inertial
};

// Stage 3: fly the whole near field and compare the windows with the seed's.
void measure_window_agreement(const PlanningContext& context, RPOPlan& plan) {
  // Expects plan.transfer to be set, which the caller checks. Only the last statement writes to
  // the plan, so every early return leaves truth_agreement as it was.
  const Satellite& chaser = *context.chaser;
  const ModifiedJulianDate insertion_epoch = plan.insertion_state.epoch;

  // The transfer as inertial burns, flown after the far field up to the insertion.
  std::vector<RelativeBurn> transfer_burns;
  const std::size_t pairs = std::min(plan.transfer->burn_epochs.size(), plan.transfer->delta_vs.size());
  for (std::size_t i = 0; i < pairs; ++i)
    transfer_burns.push_back(RelativeBurn{plan.transfer->burn_epochs[i], plan.transfer->delta_vs[i]});
  auto converted = relative_burns_to_trial_burns(transfer_burns, context.arc());
  if (!converted) return stopped(plan, "the transfer burns' conversion");
  std::vector<TrialBurn> approach = plan.far_field_burns;
  approach.insert(approach.end(), converted->begin(), converted->end());
  Satellite flyer = chaser.clone();
  auto flight = trial_flight(flyer, approach, insertion_epoch, ReferenceFrame::TEME, true);
  if (!flight) return stopped(plan, "the flight to the insertion");
  CartesianState state = flight->arrival_state;
  if (!state.velocity) return stopped(plan, "the flight to the insertion");

  // The geometry's own impulses and the hops, in epoch order, one impulse per instant.
  std::vector<RelativeBurn> relative = plan.family_burns;
  relative.insert(relative.end(), plan.hop_burns.begin(), plan.hop_burns.end());
  std::stable_sort(relative.begin(), relative.end(),
                   [](const RelativeBurn& a, const RelativeBurn& b) { return a.epoch < b.epoch; });
  auto inertial = relative_burns_to_trial_burns(relative, context.arc());
  if (!inertial) return stopped(plan, "the near-field burns' conversion");
  std::vector<NearFieldBurn> burns;
  for (const TrialBurn& burn : *inertial) {
    // Comparing with the last entry is enough because the list is sorted and the conversion keeps
    // its order. Impulses at one epoch become their vector sum, which spares the loop below a leg
    // of zero length.
    if (!burns.empty() && burns.back().epoch == burn.epoch) {
      burns.back().delta_v = burns.back().delta_v + burn.delta_v;
    } else {
      burns.push_back(NearFieldBurn{burn.epoch, burn.delta_v});
    }
  }

  const ModifiedJulianDate end = plan.report.windows.empty() ? context.deadline : plan.report.windows.back().end_epoch;
  std::vector<CartesianState> flown;
  std::vector<ModifiedJulianDate> burn_epochs;
  ModifiedJulianDate current = insertion_epoch;
  // An impulse at the insertion itself goes into the starting velocity, since the loop below takes
  // only burns strictly after the insertion and before the end.
  for (const NearFieldBurn& burn : burns)
    if (burn.epoch == insertion_epoch) *state.velocity = *state.velocity + burn.delta_v;
  Satellite leg = chaser_from(chaser, state);
  for (const NearFieldBurn& burn : burns) {
    if (!(insertion_epoch < burn.epoch) || !(burn.epoch < end)) continue;
    const auto arc = leg.propagate_window(current, propagation_window_end(current, context.arc_step, burn.epoch),
                                          context.arc_step, ReferenceFrame::TEME);
    if (!arc) return stopped(plan, "a near-field propagation");
    const double gap = (burn.epoch - current).in_seconds();
    // Half the gap caps the cut, so it stays after the leg's start: burns 0.001 s apart are cut
    // 0.0005 s before the impulse, burns 10 s apart the full 0.001 s before it.
    const ModifiedJulianDate cut = burn.epoch - TimeSpan::from_seconds(std::min(gap / 2.0, BURN_CUT_SECONDS));
    const EphemerisKnots& knots = (*arc)->knots;
    // The arc may run well past the burn, so knots from the cut onwards are dropped and the state
    // at the cut closes the leg.
    for (std::size_t i = 0; i < knots.size() && knots.epoch(i) < cut; ++i) flown.push_back(knots[i]);
    const auto at_cut = state_inside(**arc, cut);
    if (!at_cut) return stopped(plan, "a near-field lookup");
    flown.push_back(*at_cut);
    auto at_burn = state_inside(**arc, burn.epoch);
    if (!at_burn || !at_burn->velocity) return stopped(plan, "a near-field lookup");
    *at_burn->velocity = *at_burn->velocity + burn.delta_v;
    // The looked-up acceleration goes with the velocity before the impulse, so it is dropped.
    at_burn->acceleration.reset();
    leg = chaser_from(chaser, *at_burn);
    current = burn.epoch;
    burn_epochs.push_back(burn.epoch);
  }
  // One step beyond the end keeps the end inside the arc, where it can be looked up.
  const auto last =
      leg.propagate_window(current, propagation_window_end(current, context.arc_step, end + context.arc_step),
                           context.arc_step, ReferenceFrame::TEME);
  if (!last) return stopped(plan, "the last near-field propagation");
  const EphemerisKnots& knots = (*last)->knots;
  for (std::size_t i = 0; i < knots.size(); ++i) flown.push_back(knots[i]);

  auto arc = Ephemeris::from_states_placeholder_norad(chaser.id, std::move(flown));
  if (!arc) return stopped(plan, "an empty flown arc");
  if (chaser.norad_id) arc->norad_id = static_cast<std::int32_t>(*chaser.norad_id);
  const auto view = PropagatedTrajectoryView::view(context.arc(), *arc, insertion_epoch, end, burn_epochs);
  if (!view) return stopped(plan, "the flown trajectory");
  const RPOConstraints& gates = context.profile->get_governing_constraints(plan.report.is_proximity_operations);
  const auto windows = propagated_trajectory_windows(*view, context.arc(), gates, context.scan_step);
  if (!windows) return stopped(plan, "the flown windows");
  const auto& seeds = plan.report.windows;
  // Windows are compared by index, so differing counts would pair unrelated ones.
  if (windows->size() != seeds.size()) return stopped(plan, "window counts that differ");
  double largest = 0.0;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const auto start = (*windows)[i].start_epoch.difference(seeds[i].start_epoch);
    const auto finish = (*windows)[i].end_epoch.difference(seeds[i].end_epoch);
    if (!start || !finish) return stopped(plan, "a window comparison");
    // The worst single edge counts: a window that opens 4 s late and closes 7 s early gives 7 s.
    // With no windows on either side the result is zero.
    largest = std::max({largest, std::abs(start->in_seconds()), std::abs(finish->in_seconds())});
  }
  plan.report.truth_agreement = TimeSpan::from_seconds(largest);
}

}  // namespace

ModifiedJulianDate propagation_window_end(const ModifiedJulianDate& start, const TimeSpan& arc_step,
                                          const ModifiedJulianDate& target) {
  // With steps of 30 s the least span is 240 s: a target 100 s away yields 240 s, one 600 s away
  // yields 600 s. Callers must expect states beyond their target.
  const ModifiedJulianDate least = start + TimeSpan::from_seconds(TRUTH_MINIMUM_ARC_STEPS * arc_step.in_seconds());
  return least < target ? target : least;
}

std::optional<std::vector<TrialBurn>> relative_burns_to_trial_burns(std::span<const RelativeBurn> burns,
                                                                    const Ephemeris& target_arc) {
  std::vector<TrialBurn> out;
  out.reserve(burns.size());
  for (const RelativeBurn& burn : burns) {
    const auto target = state_inside(target_arc, burn.epoch);
    // One failed burn discards the whole list, because a partial one would fly a different plan.
    if (!target) return std::nullopt;
    const auto rotation = frames::ric_rotation_from_inertial(target->position, target->velocity);
    if (!rotation) return std::nullopt;
    // The rotation takes inertial axes to RIC, and the transpose of a rotation is its inverse, so
    // this turns the burn back to inertial.
    const Eigen::Vector3d inertial = rotation->transpose() * burn.delta_v.to_eigen();
    out.push_back(TrialBurn::impulsive(burn.epoch, CartesianVector::from_eigen(inertial)));
  }
  return out;
}

void verify_plan_against_truth(const PlanningContext& context, RPOPlan& plan) {
  if (!plan.transfer) return;
  // Taken before any stage replaces burns, as judge_cost needs the seed's own total.
  const double seed_cost = plan.total_delta_v();
  const Satellite& chaser = *context.chaser;
  CartesianState start_state = context.relative_state;
  std::optional<Satellite> transfer_chaser;

  // Stage 1: the far field against truth.
  if (context.far_field) {
    const FarFieldComposition& far = *context.far_field;
    const auto reaimed = reaim_leg(chaser, far.leg, far.desired_arrival, FAR_FIELD_MU, DEFAULT_REAIM_ITERATIONS,
                                   DEFAULT_REAIM_TOLERANCE);
    if (!reaimed) {
      // Unlike the later exits of this stage, this one also clears the verdict.
      plan.report.verdict.truth_satisfied = false;
      return stopped(plan, "the far-field re-aim");
    }
    const std::vector<TrialBurn> burns = reaimed->leg.trial_burns();
    Satellite flyer = chaser.clone();
    const auto flight = trial_flight(flyer, burns, context.near_field_start, ReferenceFrame::TEME, true);
    if (!flight) return stopped(plan, "the far-field flight");
    const auto target = state_inside(context.arc(), context.near_field_start);
    if (!target) return stopped(plan, "the handoff lookup");
    auto handoff = Handoff::create(*target, flight->arrival_state);
    if (!handoff) return stopped(plan, "the truth handoff");
    // The plan is touched only now, after flight, lookup and handoff have all worked, so its burns
    // and its handoff belong to one flight.
    plan.far_field_burns = burns;
    start_state = handoff->relative_state;
    plan.handoff = std::move(*handoff);
    transfer_chaser = chaser_from(chaser, flight->arrival_state);
  }

  // Stage 2: the transfer corrected from the (truth) near-field start.
  const NearFieldStart start{context.near_field_start, start_state, context.mean_motion};
  const auto problem = transfer_assembler_input(plan.insertion_state, start);
  if (!problem) {
    // The cost is judged on this exit too, as the far-field burns may already have been replaced
    // by costlier ones.
    judge_cost(plan, seed_cost);
    return stopped(plan, "the transfer problem");
  }
  auto corrector =
      ManeuverPlanCorrector::create(*problem, transfer_chaser ? *transfer_chaser : chaser, *context.target);
  if (corrector) {
    auto corrected = corrector->correct();
    if (corrected) {
      // Copied out before the next line moves from corrected.
      if (corrected->correction) plan.report.correction = corrected->correction;
      plan.transfer = std::move(*corrected);
    } else {
      // The seed transfer stays and stage 3 still flies it; the verdict records the failure.
      plan.report.verdict.truth_satisfied = false;
      stopped(plan, "the transfer correction (the seed transfer is kept)");
    }
  } else {
    plan.report.verdict.truth_satisfied = false;
    stopped(plan, "the transfer corrector (the seed transfer is kept)");
  }

  judge_cost(plan, seed_cost);

  // Stage 3: the windows the flown near field delivers.
  measure_window_agreement(context, plan);
}

}  // namespace nv
