/*
 * Looks for a burn plan that reaches a relative waypoint within the propulsion limits by trying
 * evenly spaced schedules of different burn counts and arrivals. `create` and the `with_` methods
 * build the request as values. `solve` checks it, then either walks the counts at the latest
 * arrival or bisects the arrival epoch, handing each candidate to `Searcher`. Candidates that fail
 * are recorded as rejections, which explain a failure or what was passed over. A stop request ends
 * the loops early, yet a plan already accepted is still returned.
 */
#include "propagation/targeting/burn_schedule_search.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/copy_with.hpp"
#include "core/format.hpp"
#include "core/hash.hpp"
#include "core/join.hpp"
#include "enums/enum_traits.hpp"
#include "parallel/cancel.hpp"
#include "propagation/targeting/feasibility.hpp"
#include "propagation/targeting/plan_assembler.hpp"

namespace nv {

// Only the kind is hashed, so equal reasons hash equal while two different infeasible verdicts
// collide and are told apart by operator==.
std::uint64_t rejection_reason_hash(const BurnScheduleRejectionReason& reason) {
  return std::holds_alternative<BurnScheduleRejectionReason::Infeasible>(reason.value) ? 1 : 0;
}

std::string BurnScheduleRejection::to_string() const {
  return fmt::format("{} {}: {}", burn_count, burn_count == 1 ? "burn" : "burns", reason.to_string());
}

std::uint64_t BurnScheduleRejection::hash() const {
  return FieldHasher()
      .add(burn_count)
      .add(arrival_epoch.days())
      .add(arrival_epoch.nanoseconds())
      .add(rejection_reason_hash(reason))
      .finish();
}

std::string BurnScheduleRejection::repr() const {
  return fmt::format("BurnScheduleRejection(burn_count={}, reason='{}')", burn_count, reason.to_string());
}

// Leaves out the plan and counts the rejections without hashing them. Equal results still hash
// equal, but results that differ only in their plans collide.
std::uint64_t BurnScheduleSearchResult::hash() const {
  return FieldHasher()
      .add(arrival_epoch.days())
      .add(arrival_epoch.nanoseconds())
      .add(std::uint64_t{enum_code(objective)})
      .add(std::uint64_t{rejections.size()})
      .finish();
}

std::string BurnScheduleSearchResult::repr() const {
  return fmt::format("BurnScheduleSearchResult(objective='{}', burn_count={}, rejections={})", enum_text(objective),
                     plan.burn_epochs.size(), rejections.size());
}

std::string BurnScheduleSearchFailure::to_string() const {
  // Happens when the minimum count exceeds the maximum, or when a stop is requested before the
  // first candidate.
  if (rejections.empty()) return "no feasible schedule: no candidate was even attempted";
  return "no feasible schedule: " + join_texts(rejections, "; ");
}

BurnScheduleSearch BurnScheduleSearch::create(const ClohessyWiltshireModel& model, const CartesianState& initial_state,
                                              const RelativeWaypointTarget& target, ManeuverObjective objective,
                                              const ModifiedJulianDate& latest_arrival) {
  // Positional initialisation: the last value lands in earliest_arrival, so reordering the first
  // six fields of the struct would break this. The remaining fields keep their defaults.
  return {model, initial_state, target, objective, latest_arrival, initial_state.epoch};
}

BurnScheduleSearch BurnScheduleSearch::with_limits(const ManeuverLimits& value) const {
  return copy_with(*this, &BurnScheduleSearch::limits, value);
}

// Engine and mass are set together because the feasibility check takes both.
BurnScheduleSearch BurnScheduleSearch::with_propulsion(const Thruster& engine, double mass) const {
  BurnScheduleSearch copy = *this;
  copy.thruster = engine;
  copy.vehicle_mass = mass;
  return copy;
}

// The range is not checked here. `solve` refuses a maximum that is too large and tries nothing
// when the range is inverted.
BurnScheduleSearch BurnScheduleSearch::with_burn_count_range(std::uint64_t minimum, std::uint64_t maximum) const {
  BurnScheduleSearch copy = *this;
  copy.minimum_burn_count = minimum;
  copy.maximum_burn_count = maximum;
  return copy;
}

BurnScheduleSearch BurnScheduleSearch::with_earliest_arrival(const ModifiedJulianDate& value) const {
  return copy_with(*this, &BurnScheduleSearch::earliest_arrival, value);
}

BurnScheduleSearch BurnScheduleSearch::with_arrival_tolerance(double value) const {
  return copy_with(*this, &BurnScheduleSearch::arrival_tolerance, value);
}

std::string BurnScheduleSearch::repr() const {
  return fmt::format("BurnScheduleSearch(objective='{}', burn_count_range=({}, {}))", enum_text(objective),
                     minimum_burn_count, maximum_burn_count);
}

namespace {

using Rejections = std::vector<BurnScheduleRejection>;

// Builds and judges candidates for one `solve` call. It holds the request by reference and so must
// not outlive it.
struct Searcher {
  const BurnScheduleSearch& search;

  // One candidate: schedule, solve, judge. An accepted plan carries its feasible verdict.
  std::optional<ManeuverPlan> candidate(std::uint64_t k, const ModifiedJulianDate& arrival,
                                        Rejections& rejections) const {
    using R = BurnScheduleRejectionReason;
    // Records the rejection and yields the empty optional, so each failing step below can leave in
    // one statement.
    const auto reject = [&](R reason) {
      rejections.push_back({k, arrival, std::move(reason)});
      return std::nullopt;
    };
    auto schedule = BurnSchedule::evenly_spaced(search.initial_state.epoch, arrival, k);
    if (!schedule) return reject(R::Unreachable{std::move(schedule.error())});
    const auto assembler =
        ManeuverPlanAssembler::from_schedule(search.model, search.initial_state, *schedule, search.target);
    auto plan = assembler.solve();
    if (!plan) return reject(R::Unreachable{std::move(plan.error())});
    // A null thruster stands for a request without propulsion, where burns are impulsive.
    auto verdict =
        evaluate_feasibility(*plan, search.limits, search.thruster ? &*search.thruster : nullptr, search.vehicle_mass);
    if (!verdict) return reject(R::Unreachable{std::move(verdict.error())});
    if (!verdict->is_feasible()) return reject(R::Infeasible{std::move(*verdict)});
    return plan->with_feasibility(*verdict);
  }

  // The fewest burns whose unknowns reach the target's constraints.
  std::uint64_t sweep_start() const {
    // Each burn adds three velocity unknowns, so a target with six constraints needs two burns and
    // a smaller one needs one.
    const std::uint64_t structural = search.target.constraint_count() == 6 ? 2 : 1;
    const std::uint64_t start = std::max(search.minimum_burn_count, structural);
    // If even the structural minimum is over the maximum, the sweep starts at the requested
    // minimum so that it still yields rejections. With six constraints and a range of 1 to 1,
    // start is 2, so count 1 is tried and its rejection explains the failure.
    return start > search.maximum_burn_count ? search.minimum_burn_count : start;
  }

  // The first accepted count at one arrival, or the rejections of every count tried.
  std::expected<ManeuverPlan, Rejections> sweep(const ModifiedJulianDate& arrival) const {
    Rejections rejections;
    for (std::uint64_t k = sweep_start(); k <= search.maximum_burn_count; ++k) {
      // Stopping here returns only the rejections gathered so far, possibly none.
      if (parallel::stop_requested()) break;
      if (auto plan = candidate(k, arrival, rejections)) return std::move(*plan);
      if (k == search.maximum_burn_count) break;  // a maximum of 2⁶⁴ − 1 must not wrap
    }
    return std::unexpected(std::move(rejections));
  }
};

}  // namespace

std::expected<BurnScheduleSearchResult, std::variant<BurnScheduleSearchFailure, TargetingError>>
BurnScheduleSearch::solve() const {
  using Failure = std::variant<BurnScheduleSearchFailure, TargetingError>;
  const auto fail = [](Rejections rejections) {
    return std::unexpected(Failure(BurnScheduleSearchFailure{std::move(rejections)}));
  };
  // An inverted range skips this check whatever its maximum, since it tries no candidate and, if
  // nothing else is refused, ends as the empty failure.
  if (minimum_burn_count <= maximum_burn_count && maximum_burn_count > MAXIMUM_BURN_COUNT)
    return std::unexpected(
        Failure(TargetingError(TargetingError::TooManyBurns{maximum_burn_count, MAXIMUM_BURN_COUNT})));
  // Non-finite inputs would make every candidate's plan NaN: refuse the request itself.
  if (auto finite = check_finite_targeting_inputs(initial_state, target); !finite)
    return std::unexpected(Failure(std::move(finite.error())));
  const Searcher searcher{*this};
  Rejections rejections;
  // Walks the counts upwards until the body returns false. Leaving at the maximum, before the
  // increment, keeps k from wrapping.
  const auto counts = [&](auto&& body) {
    for (std::uint64_t k = minimum_burn_count; k <= maximum_burn_count; ++k) {
      if (parallel::stop_requested() || !body(k)) return;
      if (k == maximum_burn_count) return;
    }
  };

  if (objective != ManeuverObjective::MINIMUM_TIME) {
    std::optional<ManeuverPlan> kept;
    double kept_total = 0.0;
    // Counts ascend, so for this objective the first accepted plan has the fewest burns and ends
    // the walk. Otherwise all counts are compared: totals of 12, 9 and 9 for 2, 3 and 4 burns keep
    // the plan with 3.
    const bool first_wins = objective == ManeuverObjective::MINIMUM_BURN_COUNT;
    counts([&](std::uint64_t k) {
      auto plan = searcher.candidate(k, latest_arrival, rejections);
      if (!plan) return true;
      const double total = plan->total_delta_v();
      // Only a strictly smaller total replaces the kept plan: ties and NaN keep fewer burns.
      if (!kept || total < kept_total) {
        kept = std::move(*plan);
        kept_total = total;
      }
      return !first_wins;
    });
    if (!kept) return fail(std::move(rejections));
    return BurnScheduleSearchResult{std::move(*kept), latest_arrival, objective, std::move(rejections), std::nullopt};
  }

  // MINIMUM_TIME: a tolerance no span can meet would spend every probe, so it is refused like
  // an over-large budget. An earliest arrival after the latest collapses the window onto the
  // latest.
  if (std::isnan(arrival_tolerance) || arrival_tolerance < 0.0)
    return std::unexpected(Failure(TargetingError(TargetingError::InvalidArrivalTolerance{arrival_tolerance})));
  // The span is the first epoch minus the second, so a positive value means the earliest arrival
  // lies after the latest.
  auto window = targeting_seconds_between(earliest_arrival, latest_arrival);
  if (!window) return std::unexpected(Failure(std::move(window.error())));
  const ModifiedJulianDate first_probe = *window > 0.0 ? latest_arrival : earliest_arrival;
  auto at_first = searcher.sweep(first_probe);
  // No earlier arrival is allowed, so success here ends the search with no infeasible arrival to
  // report.
  if (at_first) return BurnScheduleSearchResult{std::move(*at_first), first_probe, objective, {}, std::nullopt};
  // Bisection needs an accepted upper end. If this sweep fails too, the search gives up without
  // trying arrivals in between.
  auto at_latest = searcher.sweep(latest_arrival);
  if (!at_latest) {
    // The counts the sweep skipped as structurally unsolvable are reported too, first.
    for (std::uint64_t k = minimum_burn_count; k < searcher.sweep_start(); ++k)
      searcher.candidate(k, latest_arrival, rejections);
    for (auto& r : at_latest.error()) rejections.push_back(std::move(r));
    return fail(std::move(rejections));
  }
  // From here on lo is an arrival whose sweep gave no plan and hi one whose sweep did, with
  // lo_rejections and hi_plan belonging to them. Each step must move an epoch together with its
  // partner, or the result would pair a plan with the wrong arrival.
  ModifiedJulianDate lo = first_probe;
  ModifiedJulianDate hi = latest_arrival;
  Rejections lo_rejections = std::move(at_first.error());
  ManeuverPlan hi_plan = std::move(*at_latest);
  // The cap bounds the work when the tolerance is 0, which is accepted above.
  for (int probe = 0; probe < MAXIMUM_PROBES && !parallel::stop_requested(); ++probe) {
    auto span = targeting_seconds_between(hi, lo);
    if (!span) return std::unexpected(Failure(std::move(span.error())));
    if (*span <= arrival_tolerance) break;
    // The bracket halves each time: a 100 s window with a tolerance of 1 s shrinks to 50, 25 and
    // so on, and stops after seven probes at about 0.78 s.
    const ModifiedJulianDate mid = lo.add_span(TimeSpan::from_seconds(*span / 2.0));
    auto at_mid = searcher.sweep(mid);
    if (at_mid) {
      hi = mid;
      hi_plan = std::move(*at_mid);
    } else {
      lo = mid;
      lo_rejections = std::move(at_mid.error());
    }
  }
  // hi is the earliest arrival accepted among those probed. The rejections are those of lo, so
  // they tell why arriving slightly sooner failed.
  return BurnScheduleSearchResult{std::move(hi_plan), hi, objective, std::move(lo_rejections), lo};
}

}  // namespace nv
