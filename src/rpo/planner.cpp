/*
 * Plans a rendezvous by checking the request, propagating the target, and searching a small grid
 * of relative-orbit geometries for plans that pass the gates. The solve fills one PlanningContext
 * in order: target arc, mean motion, near-field start (at once, or after a composed far-field
 * leg), then the scoring inputs. Each grid row at each insertion epoch goes through
 * gate_family_geometry, which gives a plan, a ranked rejection or an error that ends the solve.
 * The best plan of each family survives, is moved earlier under the minimum-time objective, and is
 * ranked by plan_is_better. Truth verification, when enabled, runs last on the ranked plans.
 */
#include "rpo/planner.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "core/hill_radius.hpp"
#include "core/total_order.hpp"
#include "parallel/cancel.hpp"
#include "rpo/candidate_scoring.hpp"
#include "rpo/truth_verification.hpp"

namespace nv {
namespace {

using constants::PI;
using constants::WGS84_MU;

// These two tolerances, 1 mm and 1 mm/s, decide whether a rebuilt grid row is the one a plan came
// from.
constexpr double REFINEMENT_MATCH_POSITION = 1e-6;           // km
constexpr double REFINEMENT_MATCH_VELOCITY = 1e-6;           // km/s
constexpr double REFINEMENT_STOP_SECONDS = 1.0;              // bracket width that ends the bisection
// For a 5400 s period the insertions fall 1350, 2700 and 4050 s after the near-field start; the
// minimum-time refinement may later go down to 0.1 of a period.
constexpr double INSERTION_FRACTIONS[] = {0.25, 0.5, 0.75};  // of the target period after the near-field start
constexpr const char* NO_FIT_REASON = "no parameterization in the search grid fits inside the deadline";
constexpr const char* EXCLUDED_REASON =
    "excluded by the crossing permissions of both the rendezvous and the proximity-operations gate sets";

// NaN fails as well, because its comparison with zero is false.
bool usable(double value) { return value > 0.0 && std::isfinite(value); }

RPOPlannerError targeting(TargetingError error) { return RPOPlannerError::Targeting{std::move(error)}; }

RPOPlannerError epoch_failure(const ReferenceDataError& error) {
  return targeting(TargetingError::EpochConversion{error});
}

// A stop request shares its error kind with real propagation failures, so only the message tells
// them apart.
RPOPlannerError interrupted() { return RPOPlannerError::PropagationFailed{"the solve was interrupted"}; }

RPOPlannerError from_stage_error(Error error) { return RPOPlannerError::SearchFailed{std::move(error)}; }

// Takes the semi-major axis from the two-body orbital energy, then n = sqrt(mu / a³). A circular
// orbit at 7000 km gives a = 7000 km and n of about 0.001078 rad/s, a period near 5830 s. The
// velocity is dereferenced unchecked, so the caller must have established that it is present;
// `error` is written only when nothing is returned.
std::optional<double> mean_motion_of(const CartesianState& state, RPOPlannerError& error) {
  const double r = state.position.magnitude();
  const double v = state.velocity->magnitude();
  const double energy = 0.5 * v * v - WGS84_MU / r;
  // The negated test also catches a NaN energy. Parabolic and hyperbolic orbits stop here, before
  // the division below could give an infinite or negative semi-major axis. The value reported is
  // 1/a, which is zero or negative for such open orbits.
  if (!(energy < 0.0)) {
    error = targeting(TargetingError::InvalidMeanMotion{-2.0 * energy / WGS84_MU});
    return std::nullopt;
  }
  const double a = -WGS84_MU / (2.0 * energy);
  const double n = std::sqrt(WGS84_MU / (a * a * a));
  if (!(std::isfinite(n) && n != 0.0)) {
    error = targeting(TargetingError::InvalidMeanMotion{n});
    return std::nullopt;
  }
  return n;
}

// Compares position and velocity only, not epoch or frame, so both states must already belong to
// the same instant. A state without a velocity matches nothing.
bool states_match(const CartesianState& a, const CartesianState& b) {
  if (!a.velocity || !b.velocity) return false;
  return (a.position - b.position).magnitude() <= REFINEMENT_MATCH_POSITION &&
         (*a.velocity - *b.velocity).magnitude() <= REFINEMENT_MATCH_VELOCITY;
}

}  // namespace

// ---- the planner record ------------------------------------------------------------------------

RPOPlanner::RPOPlanner(const Satellite& chaser, const Satellite& target, RPOProfile profile,
                       ManeuverObjective objective)
    : chaser(chaser.clone()), target(target.clone()), profile(std::move(profile)), objective(objective) {}

// The satellites are cloned, so a copied planner has its own pair. Each setting is listed by hand:
// a field added to the record must be added here too, or the with_ methods below would silently
// drop it.
RPOPlanner::RPOPlanner(const RPOPlanner& other)
    : chaser(other.chaser.clone()),
      target(other.target.clone()),
      profile(other.profile),
      objective(other.objective),
      scan_step(other.scan_step),
      arc_step(other.arc_step),
      verify_with_truth(other.verify_with_truth) {}

// Returns a changed copy and leaves this planner as it was. The step is not checked here;
// solve_rpo_plan compares it with the horizon, which is unknown at this point.
RPOPlanner RPOPlanner::with_scan_step(const TimeSpan& step) const {
  RPOPlanner copy(*this);
  copy.scan_step = step;
  return copy;
}

RPOPlanner RPOPlanner::with_arc_step(const TimeSpan& step) const {
  RPOPlanner copy(*this);
  copy.arc_step = step;
  return copy;
}

RPOPlanner RPOPlanner::with_truth_verification(bool verify) const {
  RPOPlanner copy(*this);
  copy.verify_with_truth = verify;
  return copy;
}

std::string RPOPlanner::repr() const {
  return fmt::format("RPOPlanner(objective={}, range_boundary={})", enum_text(objective),
                     format_display(profile.range_boundary));
}

std::string RPOPlanSet::repr() const {
  // The best plan is held apart from the alternatives, hence the added one.
  return fmt::format("RPOPlanSet(plans={}, rejections={})", alternatives.size() + 1, rejections.size());
}

// ---- the search grid and the orders -------------------------------------------------------------

double search_dwell_target(double rendezvous_minimum, double proximity_minimum, double period, double horizon) {
  // The longer of the two minimum dwells and one period is wanted, so that a row can meet either
  // gate set's minimum.
  const double longest = std::fmax(std::fmax(rendezvous_minimum, proximity_minimum), period);
  // The cap at 90 % of the horizon comes first and the floor of a tenth of a period last, so the
  // floor wins on a very short horizon. Minima of 3600 and 7200 s with a 5400 s period and a 6000
  // s horizon give 7200 s, cut to 5400 s.
  return std::fmax(std::fmin(longest, 0.9 * horizon), 0.1 * period);
}

std::vector<FamilyParameters> family_search_grid(RelativeOrbitFamily family, double range_boundary, double period,
                                                 double dwell) {
  // Row order matters, since a tie in the search keeps the earlier row. The result must depend on
  // the arguments alone: the minimum-time refinement calls this again with the same values to
  // recover the row behind a plan. Unusable sizes are skipped, and an empty grid leads to the
  // family being rejected rather than to an error.
  std::vector<FamilyParameters> grid;
  const double r = range_boundary;
  switch (family) {
    case RelativeOrbitFamily::NMC: {
      const double ratio = dwell / period;
      // A dwell of 8100 s over a 5400 s period asks for 1.5 revolutions; a zero, negative or
      // non-finite ratio falls back to one.
      const double revolutions = usable(ratio) ? ratio : 1.0;
      for (const double f : {0.3, 0.5, 0.8}) {
        const double a = f * r;
        if (!usable(a)) continue;
        // Each size yields four rows: plain, with cross-track motion, with a shifted centre, and
        // with both. For a 10 km boundary the first size is 3 km, with a cross-track amplitude of
        // 1.5 km and a centre offset of 4.5 km.
        const NMCParameters base{a, 0.0, 0.0, PI / 2.0, 0.0, revolutions};
        NMCParameters crossed = base;
        crossed.cross_track_amplitude = a / 2.0;
        NMCParameters offset = base;
        offset.in_track_center_offset = 1.5 * a;
        NMCParameters both = crossed;
        both.in_track_center_offset = 1.5 * a;
        grid.insert(grid.end(), {base, crossed, offset, both});
      }
      break;
    }
    case RelativeOrbitFamily::FMC: {
      std::optional<TimeSpan> duration;
      // Without a usable dwell the duration stays empty, but the rows are still produced.
      if (usable(dwell)) duration = TimeSpan::from_seconds(dwell);
      for (const double f : {0.3, 0.6}) {
        const double range = f * r;
        if (!usable(range)) continue;
        grid.push_back(FMCParameters{range, 2.0 * PI, 0.0, 8, duration});
      }
      break;
    }
    case RelativeOrbitFamily::PERCH: {
      // NaN has to be turned away before the conversion to a time span.
      if (std::isnan(dwell)) break;
      const TimeSpan hold = TimeSpan::from_seconds(dwell);
      // Tested on the converted span, because a tiny positive dwell can round to zero.
      if (!(hold.in_seconds() > 0.0)) break;
      for (const double f : {0.2, 0.4, 0.7})
        for (const double sign : {-1.0, 1.0}) {
          // Both signs are tried at each size, giving up to six rows; a 10 km boundary gives
          // offsets of ±2, ±4 and ±7 km.
          const double offset = sign * f * r;
          if (offset == 0.0 || !std::isfinite(offset)) continue;
          grid.push_back(PerchParameters{hold, offset});
        }
      break;
    }
    case RelativeOrbitFamily::DRIFT: {
      // The lead lies outside the range boundary and is the same for both offset signs: a 10 km
      // boundary pairs 15 km with offsets of ±1.5, ±3 and ±5 km.
      const double lead = 1.5 * r;
      if (!usable(lead)) break;
      for (const double f : {0.15, 0.3, 0.5})
        for (const double sign : {-1.0, 1.0}) {
          const double offset = sign * f * r;
          if (offset == 0.0 || !std::isfinite(offset)) continue;
          grid.push_back(DriftParameters{offset, 0.0, lead, 0.0});
        }
      break;
    }
  }
  return grid;
}

std::vector<RelativeOrbitFamily> crossing_roster(const RPOConstraints& rendezvous,
                                                 const RPOConstraints& proximity_operations) {
  // A family stays if either gate set can reach it. Walking a fixed list, instead of joining the
  // two results, avoids duplicates and fixes the roster order, which later settles ties between
  // families.
  const auto a = reachable_families(rendezvous);
  const auto b = reachable_families(proximity_operations);
  std::vector<RelativeOrbitFamily> roster;
  for (const RelativeOrbitFamily family :
       {RelativeOrbitFamily::NMC, RelativeOrbitFamily::FMC, RelativeOrbitFamily::PERCH, RelativeOrbitFamily::DRIFT})
    if (std::find(a.begin(), a.end(), family) != a.end() || std::find(b.begin(), b.end(), family) != b.end())
      roster.push_back(family);
  return roster;
}

bool plan_is_better(const RPOPlan& a, const RPOPlan& b, ManeuverObjective objective) {
  // A strict ordering: two plans equal on the compared values are better in neither direction,
  // which the sort needs and which lets an incumbent survive a tie. The integer keys give even a
  // NaN total a definite place, where comparing the doubles directly would break the sort's
  // ordering rule.
  const std::int64_t dv_a = total_order_key(a.total_delta_v());
  const std::int64_t dv_b = total_order_key(b.total_delta_v());
  switch (objective) {
    case ManeuverObjective::MINIMUM_BURN_COUNT:
      if (a.burn_count() != b.burn_count()) return a.burn_count() < b.burn_count();
      return dv_a < dv_b;
    case ManeuverObjective::MINIMUM_DELTA_V:
      if (dv_a != dv_b) return dv_a < dv_b;
      return a.burn_count() < b.burn_count();
    case ManeuverObjective::MINIMUM_TIME: {
      const auto& ca = a.effect_completion();
      const auto& cb = b.effect_completion();
      // The earlier completion wins. A plan with a completion epoch beats one without, and delta-v
      // decides when the epochs are equal or both missing.
      if (ca && cb && *ca != *cb) return *ca < *cb;
      if (ca.has_value() != cb.has_value()) return ca.has_value();
      return dv_a < dv_b;
    }
    case ManeuverObjective::MAXIMUM_SUCCESS: {
      const std::int64_t pa = total_order_key(a.success_probability());
      const std::int64_t pb = total_order_key(b.success_probability());
      // The larger probability wins here, the reverse of the delta-v comparisons.
      if (pa != pb) return pa > pb;
      return dv_a < dv_b;
    }
  }
  return false;
}

// ---- the family stage in full ------------------------------------------------------------------

std::expected<FamilyStageOutcome, Error> gate_family_geometry(const RPOProfile& profile, const TimeSpan& scan_step,
                                                              const FamilyParameters& parameters,
                                                              const ModifiedJulianDate& insertion_epoch,
                                                              const PlanningContext& context) {
  // Holds pointers into the profile's constraints, so the profile must outlive the gating below.
  const GatingProfile view{profile.range_boundary,
                           profile.dwell_ratio,
                           profile.waypoints,
                           &profile.rendezvous_constraints,
                           &profile.proximity_operations_constraints,
                           context.linear_extent};
  const auto built = build_family_insertion(parameters, insertion_epoch, context.mean_motion);
  auto gated =
      gate_family_insertion(view, scan_step.in_seconds(), built, context.deadline, context.mean_motion, context.arc());
  // An error ends the whole solve, whereas a StageRejection only drops this candidate and lets the
  // search go on.
  if (!gated) return std::unexpected(gated.error());
  if (auto* rejection = std::get_if<StageRejection>(&*gated)) return FamilyStageOutcome{std::move(*rejection)};
  // Refers into `gated`, which lives until the function returns. The candidate below takes
  // addresses inside this object and moves other members out of it, so those members must not be
  // read from `geometry` afterwards.
  GatedGeometry& geometry = std::get<GatedGeometry>(*gated);

  // 10. The transfer from the plan's own start.
  auto transfer = family_insertion_transfer(geometry.insertion.insertion_state(), context.near_field());
  if (!transfer)
    return FamilyStageOutcome{
        // The rank records how far a candidate got: 6 here, 7 for a failed verdict. The solve
        // reports the highest-ranked reason for a family, so a new stage needs a rank that fits
        // this order.
        StageRejection{6, "the transfer into the geometry cannot be steered from the plan's own start"}};

  // 11-12. The family burns and the scoring. The solve has bounded the scan step over the
  // horizon, so what scoring can still refuse is an epoch difference the tables cannot make,
  // which ends the solve rather than passing for a geometry that could not be scored.
  ScoredCandidate candidate{geometry.insertion.family,
                            geometry.is_proximity_operations,
                            &geometry.governing,
                            geometry.insertion.insertion_state(),
                            std::move(*transfer),
                            &geometry.flown(),
                            std::move(geometry.family_burns),
                            std::move(geometry.occupancy.hop_burns),
                            std::move(geometry.windows),
                            std::move(geometry.occupancy.visits),
                            std::move(geometry.occupancy.visit_order)};
  auto plan = score_candidate_plan(profile, scan_step.in_seconds(), context.scoring, std::move(candidate));
  if (!plan) return std::unexpected(plan.error());
  // Set only when the plan passed through the far field; a direct near-field start has no handoff
  // to record.
  if (context.far_field) plan->handoff = context.far_field->handoff;

  // 13. The verdict.
  if (!plan->report.verdict.is_satisfied())
    return FamilyStageOutcome{StageRejection{7, plan->report.verdict.to_string()}};
  return FamilyStageOutcome{std::move(*plan)};
}

// ---- solve ------------------------------------------------------------------------------------

std::expected<RPOPlanSet, RPOPlannerError> solve_rpo_plan(const RPOPlanner& planner) {
  // The checks on states, boundary, horizon and steps all run before the first propagation, so a
  // hopeless request fails cheaply.
  const RPOProfile& profile = planner.profile;
  // 2-4. The starting states, the plan epoch and the earliest start.
  if (!planner.chaser.cartesian_state) return std::unexpected(RPOPlannerError::NoCartesianState{"the chaser"});
  if (!planner.target.cartesian_state) return std::unexpected(RPOPlannerError::NoCartesianState{"the target"});
  // A state beyond the Hill radius is in no orbit about the Earth: plans from it would carry
  // impulses no vehicle can give. (A non-finite state fails its first propagation.)
  for (const auto& [object, state] : {std::pair{"the chaser", &*planner.chaser.cartesian_state},
                                      std::pair{"the target", &*planner.target.cartesian_state}}) {
    const double radius = state->position.magnitude();
    if (std::isfinite(radius) && radius > constants::EARTH_HILL_RADIUS_KM)
      return std::unexpected(RPOPlannerError::StateOutOfReach{object, radius});
  }
  // The range boundary must lie where the linear relative-motion models hold about the target.
  const double target_radius = planner.target.cartesian_state->position.magnitude();
  const double linear_extent = MAXIMUM_LINEAR_RANGE_RATIO * target_radius;
  // The negated comparison also refuses a NaN boundary. A non-finite extent skips the test,
  // leaving the bad state to the propagation.
  if (std::isfinite(linear_extent) && !(profile.range_boundary <= linear_extent))
    return std::unexpected(
        RPOPlannerError::BoundaryBeyondLinearModel{profile.range_boundary, linear_extent, MAXIMUM_LINEAR_RANGE_RATIO});
  // With the later of the two epochs, neither starting state is newer than the plan epoch.
  const ModifiedJulianDate plan_epoch =
      std::max(planner.chaser.cartesian_state->epoch, planner.target.cartesian_state->epoch);
  const ModifiedJulianDate earliest = profile.get_earliest_start(plan_epoch);

  // 5. The horizon.
  const auto horizon_span = profile.deadline.difference(earliest);
  if (!horizon_span) return std::unexpected(epoch_failure(horizon_span.error()));
  const double horizon = horizon_span->in_seconds();
  // Written as a negation so that a NaN horizon is refused along with a zero or negative one.
  if (!(horizon > 0.0)) return std::unexpected(RPOPlannerError::DeadlineLeavesNoHorizon{horizon});
  if (!(horizon <= MAXIMUM_PLAN_HORIZON_SECONDS))
    return std::unexpected(RPOPlannerError::HorizonTooLong{horizon, MAXIMUM_PLAN_HORIZON_SECONDS});
  // Every scan walks the horizon at the scan step: refuse a step that would need more samples
  // than a solve may take, before anything is propagated.
  const double scan = planner.scan_step.in_seconds();
  // A one-day horizon at a 10 s step counts as 8640 samples. The usable() test comes first, so a
  // zero step is never divided by.
  if (usable(scan) && !(horizon / scan <= MAXIMUM_PLAN_SCAN_SAMPLES))
    return std::unexpected(RPOPlannerError::ScanStepTooFine{scan, horizon, MAXIMUM_PLAN_SCAN_SAMPLES});
  // A step longer than the horizon samples only the ends of what it walks: a scan would see no
  // window between them and an arc would be interpolated across the whole horizon. A span too
  // long to hold (an infinite one saturates) is longer than any horizon.
  if (scan > horizon) return std::unexpected(RPOPlannerError::UnusableStep{"scan step", scan, horizon});
  const double arc = planner.arc_step.in_seconds();
  if (!(arc > 0.0) || arc > horizon) return std::unexpected(RPOPlannerError::UnusableStep{"arc step", arc, horizon});

  // 6-7. The target arc and the target at the earliest start.
  PlanningContext context;
  // The context borrows the planner and its profile by pointer and must not outlive this call.
  context.chaser = &planner.chaser;
  context.target = &planner.target;
  context.profile = &profile;
  context.deadline = profile.deadline;
  context.scan_step = planner.scan_step;
  context.arc_step = planner.arc_step;
  context.objective = planner.objective;
  context.verify_with_truth = planner.verify_with_truth;
  {
    // The arc is asked to run one arc step past the deadline, so that states at the deadline can
    // be read between knots instead of off the end.
    auto arc = propagate_teme_arc(planner.target, earliest, profile.deadline + planner.arc_step, planner.arc_step);
    if (!arc) return std::unexpected(RPOPlannerError::PropagationFailed{arc.error().to_string()});
    context.target_arc = SharedEphemeris(std::move(*arc));
  }
  const auto target_state = context.arc().state_at_epoch(earliest);
  if (!target_state)
    return std::unexpected(RPOPlannerError::PropagationFailed{"the target arc does not cover its own start"});
  if (!target_state->velocity) return std::unexpected(targeting(TargetingError::MissingVelocity{}));

  // 8. The target's mean motion.
  RPOPlannerError motion_error = RPOPlannerError::NoReachableFamily{};
  // The initial value of `motion_error` is never returned: mean_motion_of overwrites it on both
  // paths that yield nothing. The velocity was checked just above, as that function requires.
  const auto n = mean_motion_of(*target_state, motion_error);
  if (!n) return std::unexpected(motion_error);
  context.mean_motion = *n;
  // Taken again from the target's radius at the earliest start, since the earlier check used the
  // radius at the target's own state epoch.
  context.linear_extent = MAXIMUM_LINEAR_RANGE_RATIO * target_state->position.magnitude();
  const double period = 2.0 * PI / *n;

  // 9-10. The chaser relative to the target.
  const auto chaser_state = planner.chaser.state_at_epoch(earliest, target_state->reference_frame);
  // Requested in the target state's frame, because the handoff combines the two states.
  if (!chaser_state) return std::unexpected(RPOPlannerError::PropagationFailed{chaser_state.error().to_string()});
  const auto start = Handoff::create(*target_state, *chaser_state);
  if (!start) return std::unexpected(targeting(start.error()));

  // 11. Inside the neighbourhood the near field starts at once; else through the far field.
  if (start->separation_ratio <= DEFAULT_HANDOFF_SEPARATION_RATIO) {
    context.near_field_start = earliest;
    context.relative_state = start->relative_state;
  } else {
    const FarFieldInputs inputs{&planner.chaser,
                                profile.phasing_constraints,
                                profile.rendezvous_constraints.minimum_duration,
                                profile.proximity_operations_constraints.minimum_duration,
                                profile.range_boundary,
                                planner.scan_step,
                                planner.arc_step};
    auto composed = compose_far_field(inputs, context.arc(), earliest, profile.deadline, *n);
    if (!composed) return std::unexpected(std::move(composed.error()));
    // From here on the near field begins at the handoff instead of the earliest start, and the
    // insertion epochs, dwell and scoring follow it.
    context.near_field_start = composed->handoff.epoch;
    context.relative_state = composed->handoff.relative_state;
    context.far_field = std::move(*composed);
  }
  // Assembled only now because it needs the final near-field start. The far-field leg's two burns
  // go in so that scoring has them; a direct start passes an empty list.
  context.scoring = ScoringContext{context.target_arc, context.mean_motion, context.near_field_start, context.deadline,
                                   context.far_field ? context.far_field->leg.trial_burns() : std::vector<TrialBurn>{}};
  if (parallel::stop_requested()) return std::unexpected(interrupted());

  // 12. The crossing prune.
  const auto roster = crossing_roster(profile.rendezvous_constraints, profile.proximity_operations_constraints);
  if (roster.empty()) return std::unexpected(RPOPlannerError::NoReachableFamily{});
  std::vector<RPOFamilyRejection> rejections;
  for (const RelativeOrbitFamily family :
       {RelativeOrbitFamily::NMC, RelativeOrbitFamily::FMC, RelativeOrbitFamily::PERCH, RelativeOrbitFamily::DRIFT})
    if (std::find(roster.begin(), roster.end(), family) == roster.end())
      rejections.push_back(RPOFamilyRejection{family, EXCLUDED_REASON});

  // 13. The family search.
  const auto near_horizon_span = profile.deadline.difference(context.near_field_start);
  if (!near_horizon_span) return std::unexpected(epoch_failure(near_horizon_span.error()));
  const double near_horizon = near_horizon_span->in_seconds();
  const double dwell =
      search_dwell_target(profile.rendezvous_constraints.minimum_duration.in_seconds(),
                          profile.proximity_operations_constraints.minimum_duration.in_seconds(), period, near_horizon);
  // Fractions that do not fit before the deadline are left out: with a 5400 s period and 3000 s
  // remaining, 1350 and 2700 s stay and 4050 s goes. If none fits, each family on the roster ends
  // with the no-fit reason.
  std::vector<ModifiedJulianDate> insertion_epochs;
  for (const double f : INSERTION_FRACTIONS)
    if (f * period < near_horizon)
      insertion_epochs.push_back(context.near_field_start + TimeSpan::from_seconds(f * period));

  std::vector<RPOPlan> bests;
  std::vector<RPOFamilyRejection> search_rejections;
  for (const RelativeOrbitFamily family : roster) {
    const auto grid = family_search_grid(family, profile.range_boundary, period, dwell);
    std::optional<RPOPlan> incumbent;
    std::optional<StageRejection> recorded;
    if (!grid.empty())
      for (const ModifiedJulianDate& epoch : insertion_epochs)
        for (const FamilyParameters& row : grid) {
          // Polled before each candidate. A stop discards the plans found so far and returns an
          // error, not a partial set.
          if (parallel::stop_requested()) return std::unexpected(interrupted());
          auto outcome = gate_family_geometry(profile, planner.scan_step, row, epoch, context);
          if (!outcome) return std::unexpected(from_stage_error(outcome.error()));
          if (auto* plan = std::get_if<RPOPlan>(&*outcome)) {
            // Only a strictly better plan replaces the incumbent, so ties keep the earlier epoch,
            // then the earlier row.
            if (!incumbent || plan_is_better(*plan, *incumbent, planner.objective)) incumbent = std::move(*plan);
          } else {
            auto& rejection = std::get<StageRejection>(*outcome);
            // Keeps the reason of the candidate that got furthest; among equal ranks the first one
            // stays.
            if (!recorded || rejection.rank > recorded->rank) recorded = std::move(rejection);
          }
        }
    if (incumbent) {
      bests.push_back(std::move(*incumbent));
    } else {
      search_rejections.push_back(RPOFamilyRejection{family, recorded ? recorded->reason : NO_FIT_REASON});
    }
  }

  // 14. Under the minimum-time objective, each family best's insertion moves as early as it can.
  if (planner.objective == ManeuverObjective::MINIMUM_TIME) {
    for (RPOPlan& best : bests) {
      // A plan does not say which row it came from, so the same grid is rebuilt and each row's
      // insertion state at the plan's epoch is compared with the plan's.
      const auto grid = family_search_grid(best.family, profile.range_boundary, period, dwell);
      const ModifiedJulianDate grid_epoch = best.insertion_state.epoch;
      const FamilyParameters* row = nullptr;
      for (const FamilyParameters& candidate : grid) {
        const auto insertion = build_family_insertion(candidate, grid_epoch, *n);
        if (insertion && states_match(insertion->insertion_state(), best.insertion_state)) {
          row = &candidate;
          break;
        }
      }
      // Without a matching row there is nothing to re-run at other epochs, so the family keeps its
      // grid plan.
      if (row == nullptr) continue;
      ModifiedJulianDate lower = context.near_field_start + TimeSpan::from_seconds(0.1 * period);
      // `upper` is the insertion epoch of the current best throughout the loop, and `lower` is the
      // early limit or the last epoch turned down. With a 5400 s period and a best at 1350 s, the
      // bracket starts at 540 to 1350 s, and ten halvings of its 810 s bring it under the
      // one-second stop, if the step budget allows that many.
      ModifiedJulianDate upper = grid_epoch;
      for (std::uint32_t round = 0; round < DEFAULT_TIME_BISECTION_STEPS; ++round) {
        if (parallel::stop_requested()) return std::unexpected(interrupted());
        const auto width = upper.difference(lower);
        if (!width) return std::unexpected(epoch_failure(width.error()));
        if (width->in_seconds() <= REFINEMENT_STOP_SECONDS) break;
        const ModifiedJulianDate middle = lower + TimeSpan::from_seconds(0.5 * width->in_seconds());
        auto outcome = gate_family_geometry(profile, planner.scan_step, *row, middle, context);
        if (!outcome) return std::unexpected(from_stage_error(outcome.error()));
        auto* plan = std::get_if<RPOPlan>(&*outcome);
        // A rejected geometry or a worse plan sends the search later; an equal plan is accepted,
        // since it inserts earlier. Epochs before a rejected middle are not tried again, so the
        // result is the earliest found, not a proven minimum.
        if (plan == nullptr || plan_is_better(best, *plan, ManeuverObjective::MINIMUM_TIME)) {
          lower = middle;
        } else {
          best = std::move(*plan);
          upper = middle;
        }
      }
    }
  }

  // 15-16. Rank the family bests.
  rejections.insert(rejections.end(), search_rejections.begin(), search_rejections.end());
  if (bests.empty()) return std::unexpected(RPOPlannerError::NoFeasiblePlan{std::move(rejections)});
  // The stable sort leaves equally good plans in roster order, so the same input gives the same
  // ranking.
  std::stable_sort(bests.begin(), bests.end(),
                   [&](const RPOPlan& a, const RPOPlan& b) { return plan_is_better(a, b, planner.objective); });

  // 17. Truth verification keeps the seeds' ranking.
  if (planner.verify_with_truth)
    for (RPOPlan& plan : bests) {
      if (parallel::stop_requested()) return std::unexpected(interrupted());
      // Works on the plan in place, and its outcome removes no plan from the list.
      verify_plan_against_truth(context, plan);
    }

  // `bests` cannot be empty here, as that case has already returned. The front plan is moved out,
  // so the alternatives start at index 1.
  RPOPlanSet set{std::move(bests.front()), {}, std::move(rejections)};
  for (std::size_t i = 1; i < bests.size(); ++i) set.alternatives.push_back(std::move(bests[i]));
  return set;
}

}  // namespace nv
