// `norvane.propagation.BurnScheduleRejectionReason`, `BurnScheduleRejection`,
// `BurnScheduleSearchResult` and `BurnScheduleSearch`, the first raiser of
// `BurnScheduleSearchError`.
#include <string>
#include <variant>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/convert.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/relative_waypoint_target.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/propagation/burn_schedule_search_error.hpp"
#include "bindings/propagation/classes.hpp"
#include "bindings/propagation/targeting/classes.hpp"
#include "bindings/time/classes.hpp"
#include "propagation/targeting/burn_schedule_search.hpp"

// Binds the search that tries evenly spaced schedules for a target, and the records that explain
// its outcome. A search is created, adjusted through with_ methods that return copies, and then
// run by solve. Each candidate turned down becomes a rejection with a reason, delivered in the
// result when a plan wins and on the exception when none does. The three record classes are
// declared ahead because the code that raises the exception converts a list of rejections before
// their definitions appear.
NV_PY_DECLARE_CLASS(nv::BurnScheduleRejectionReason)
NV_PY_DECLARE_CLASS(nv::BurnScheduleRejection)
NV_PY_DECLARE_CLASS(nv::BurnScheduleSearchResult)

namespace nv::py {
namespace {

// The module's exception with the message and a `rejections` list, in the order tried.
PyObject* raise_search_error(const BurnScheduleSearchFailure& failure) {
  // The steps below build the exception piece by piece, and a null at any of them returns at once
  // with that step's own Python error, such as running out of memory, in place of the search
  // error.
  PyObject* type = burn_schedule_search_error_type();
  if (type == nullptr) return nullptr;
  Ref message(to_python(failure.to_string()));
  if (!message) return nullptr;
  // An instance is created by hand, since PyErr_SetString would leave no object to attach the
  // rejections to. The message is the only constructor argument, and the closing nullptr ends the
  // variadic list.
  Ref exception(PyObject_CallFunctionObjArgs(type, message.get(), nullptr));
  if (!exception) return nullptr;
  Ref rejections(to_python(failure.rejections));
  // The null test must come first, because setting an attribute to a null value asks Python to
  // delete it. SetAttrString takes its own reference, so the Ref may release the list on return;
  // it reports failure with a negative number.
  if (!rejections || PyObject_SetAttrString(exception.get(), "rejections", rejections.get()) < 0) return nullptr;
  // PyErr_SetObject also takes its own reference, so the exception outlives the local Ref.
  PyErr_SetObject(type, exception.get());
  // Null with an error set is how CPython learns of an exception, and returning it here lets the
  // caller raise in a single return statement.
  return nullptr;
}

}  // namespace
}  // namespace nv::py

// The reason holds one of two cases, so of error and feasibility one is set and the other is None.
// The distinction tells a caller what to change: burn times or arrival for an unreachable
// schedule, limits or propulsion for an infeasible plan.
NV_PY_CLASS(nv::BurnScheduleRejectionReason, "BurnScheduleRejectionReason", "propagation") {
  using R = BurnScheduleRejectionReason;
  return Class<R>(R"(Why a candidate schedule was turned down.

"Unreachable": the schedule is ill-posed or cannot steer the target (a schedule problem);
"Infeasible": the plan solves but the satellite cannot fly it (a propulsion problem). Reasons
compare equal when of the same kind with equal errors or verdicts.

Attributes:
    kind (str): "Unreachable" or "Infeasible".
    error (str | None): The targeting error's text, for an unreachable schedule.
    feasibility (ManeuverPlanFeasibility | None): The failed verdict, for an infeasible plan.)")
      .getter(
          "kind",
          [](const R& r) {
            // One test settles both names because the variant has just these two cases; a third
            // would be reported as Unreachable here and in the repr below.
            return std::string(std::holds_alternative<R::Infeasible>(r.value) ? "Infeasible" : "Unreachable");
          },
          "\"Unreachable\" or \"Infeasible\".")
      .getter(
          "error",
          [](const R& r) -> std::optional<std::string> {
            // Only the text of the targeting error crosses into Python, so callers should branch
            // on kind and not parse this string.
            if (const auto* u = std::get_if<R::Unreachable>(&r.value)) return u->error.to_string();
            return std::nullopt;
          },
          "The targeting error's text, or None.")
      .getter(
          "feasibility",
          [](const R& r) -> std::optional<ManeuverPlanFeasibility> {
            // The verdict is copied into the optional, so the Python object stays valid after the
            // reason is gone.
            if (const auto* i = std::get_if<R::Infeasible>(&r.value)) return i->feasibility;
            return std::nullopt;
          },
          "The failed verdict, or None.")
      .str<&R::to_string>()
      .repr([](const R& r) {
        // The repr names the kind alone, so two unreachable reasons with different errors print
        // alike; str gives the detail.
        return fmt::format("BurnScheduleRejectionReason('{}')",
                           std::holds_alternative<R::Infeasible>(r.value) ? "Infeasible" : "Unreachable");
      })
      .record_equality()
      .hash<&rejection_reason_hash>();
}

// Pairs a candidate's burn count and arrival with its reason. As candidates are evenly spaced,
// those two values and the search's start epoch are enough to rebuild the schedule that was tried.
NV_PY_CLASS(nv::BurnScheduleRejection, "BurnScheduleRejection", "propagation") {
  using R = BurnScheduleRejection;
  return Class<R>(R"(One candidate schedule a search turned down.

Rejections compare equal when burn count, arrival (as stored) and reason are equal.

Attributes:
    burn_count (int): Burns in the candidate.
    arrival_epoch (ModifiedJulianDate): The arrival it was solved against.
    reason (BurnScheduleRejectionReason): Why it was turned down.)")
      .readonly_field<&R::burn_count>("burn_count", "Burns in the candidate.")
      .readonly_field<&R::arrival_epoch>("arrival_epoch", "The arrival it was solved against.")
      .readonly_field<&R::reason>("reason", "Why it was turned down.")
      .str<&R::to_string>()
      .repr<&R::repr>()
      .record_equality()
      .hash<&R::hash>();
}

// A result exists only when some candidate won, so rejections may be filled even on success. Under
// minimum time, latest_infeasible_arrival and arrival_epoch show how closely the bisection closed
// in on the earliest workable arrival; under the other objectives the former is None.
NV_PY_CLASS(nv::BurnScheduleSearchResult, "BurnScheduleSearchResult", "propagation") {
  using R = BurnScheduleSearchResult;
  return Class<R>(R"(The winning plan of a burn-schedule search, with every rejection it reports.

Attributes:
    plan (ManeuverPlan): The winning plan, carrying its feasible verdict.
    arrival_epoch (ModifiedJulianDate): The arrival the plan was solved against.
    objective (ManeuverObjective): The objective that selected it.
    rejections (list[BurnScheduleRejection]): Candidates turned down, in the order recorded.
    latest_infeasible_arrival (ModifiedJulianDate | None): The latest arrival proved
        infeasible; filled by the minimum-time objective only.)")
      .readonly_field<&R::plan>("plan", "The winning plan.")
      .readonly_field<&R::arrival_epoch>("arrival_epoch", "The arrival the plan was solved against.")
      .readonly_field<&R::objective>("objective", "The objective that selected it.")
      .readonly_field<&R::rejections>("rejections", "Candidates turned down, in the order recorded.")
      .readonly_field<&R::latest_infeasible_arrival>("latest_infeasible_arrival",
                                                     "The latest arrival proved infeasible, or None.")
      .repr<&R::repr>()
      .record_equality()
      .hash<&R::hash>();
}

// The search is configured first and checked late: several settings are stored as given and
// refused only by solve, so an adjusting call that succeeds does not prove its value valid. As
// every adjustment returns a new search, the return value must be kept.
NV_PY_CLASS(nv::BurnScheduleSearch, "BurnScheduleSearch", "propagation") {
  using S = BurnScheduleSearch;
  // A burn count range of 2 to 4 tries 2, 3 and 4 burns. Under minimum time, a window of 8000 s
  // with a tolerance of 1000 s is halved to 4000, 2000 and then 1000 s, where bisection stops. The
  // two range getters join separate fields into a tuple of copies.
  return Class<S>(R"(Finds a burn schedule for a target by its objective.

Every candidate is the evenly spaced schedule at some burn count and arrival, solved in closed
form and judged against the limits. ``MINIMUM_BURN_COUNT`` takes the fewest burns that work at
the latest arrival; ``MINIMUM_DELTA_V`` (and ``MAXIMUM_SUCCESS``) the least total impulse over
the burn counts; ``MINIMUM_TIME`` bisects the arrival. Searches compare by identity.

Attributes:
    model (ClohessyWiltshireModel): The relative model.
    objective (ManeuverObjective): The objective.
    limits (ManeuverLimits): The limits candidates are judged against.
    burn_count_range (tuple[int, int]): The burn counts tried, inclusive.
    arrival_window (tuple[ModifiedJulianDate, ModifiedJulianDate]): Earliest and latest
        arrival, as stored.)")
      .init<&S::create>({"model", "initial_state", "target", "objective", "latest_arrival"})
      .method<&S::with_limits>("with_limits", {"limits"}, R"(Copy judging against other limits.

Args:
    limits (ManeuverLimits): The limits.

Returns:
    BurnScheduleSearch: The copy.)")
      .method<&S::with_propulsion>("with_propulsion", {"thruster", "vehicle_mass"},
                                   R"(Copy judging finite burns on a thruster.

Args:
    thruster (Thruster): The engine.
    vehicle_mass (float): Total vehicle mass at the first burn [kg].

Returns:
    BurnScheduleSearch: The copy.)")
      .method<&S::with_burn_count_range>("with_burn_count_range", {"minimum", "maximum"},
                                         R"(Copy trying other burn counts.

A maximum below the minimum gives an empty budget; ``solve`` refuses a maximum above 10000.

Args:
    minimum (int): Fewest burns.
    maximum (int): Most burns.

Returns:
    BurnScheduleSearch: The copy.)")
      .method<&S::with_earliest_arrival>("with_earliest_arrival", {"earliest_arrival"},
                                         R"(Copy with another earliest arrival (minimum time only).

Args:
    earliest_arrival (ModifiedJulianDate): The earliest arrival, stored as given.

Returns:
    BurnScheduleSearch: The copy.)")
      .method<&S::with_arrival_tolerance>("with_arrival_tolerance", {"arrival_tolerance"},
                                          R"(Copy with another bisection tolerance.

Args:
    arrival_tolerance (float): The bisection stops once the window is this short [s];
        ``solve`` refuses a NaN or negative tolerance under ``MINIMUM_TIME``.

Returns:
    BurnScheduleSearch: The copy.)")
      .readonly_field<&S::model>("model", "The relative model.")
      .readonly_field<&S::objective>("objective", "The objective.")
      .readonly_field<&S::limits>("limits", "The limits.")
      .getter(
          "burn_count_range", [](const S& s) { return std::make_tuple(s.minimum_burn_count, s.maximum_burn_count); },
          "The burn counts tried, inclusive.")
      .getter(
          "arrival_window", [](const S& s) { return std::make_tuple(s.earliest_arrival, s.latest_arrival); },
          "Earliest and latest arrival, as stored.")
      .method(
          "solve", {},
          [](const S& search) -> PyObject* {
            // The outcome has two layers: the outer tells whether the run was interrupted, the
            // inner holds either the result or one of two failures. The layers are unpacked by
            // hand because those failures need different exceptions.
            auto outcome = interruptible([&] { return search.solve(); });
            // This has to precede any read of *outcome, which holds no value after an interrupt.
            // Returning null passes the pending Python error on.
            if (!outcome) return ensure_error();
            // Success is handled next, moving the result so that its plan and rejections are not
            // copied.
            if (*outcome) return to_python(std::move(**outcome));
            // A TargetingError means the search refused its own settings before it could judge
            // candidates, so it is raised as an ordinary error without a rejections list.
            if (const auto* refused = std::get_if<TargetingError>(&outcome->error())) return raise_error(*refused);
            // With the refusal ruled out, the failure with its rejections is the remaining case,
            // so std::get finds the alternative it names.
            return raise_search_error(std::get<BurnScheduleSearchFailure>(outcome->error()));
          },
          R"(Run the search.

Returns:
    BurnScheduleSearchResult: The winning plan and the rejections the objective reports.

Raises:
    BurnScheduleSearchError: when no candidate is both reachable and feasible; its
        ``rejections`` attribute lists every candidate turned down, in the order tried.
    ValueError: when the budget's maximum is above 10000 burns, the arrival tolerance of a
        minimum-time search is NaN or negative, or the window's epochs are in time systems the
        loaded tables cannot convert.
    KeyboardInterrupt: on Ctrl-C.)")
      .repr<&S::repr>();
}
