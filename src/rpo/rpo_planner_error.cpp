/*
 * Turns a planner error, or one family's rejection, into the message a user reads. The error's
 * to_string visits its variant with Display, which has one overload per case; a case added to the
 * variant without an overload stops the build. Cases that wrap another error hand over that
 * error's own text, while the others build a sentence from the values stored when the error was
 * made, so those must already be in the units the sentence names.
 */
#include "rpo/rpo_planner_error.hpp"

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/hill_radius.hpp"
#include "core/join.hpp"

namespace nv {
namespace {

using E = RPOPlannerError;

struct Display {
  std::string operator()(const E::NoCartesianState& e) const {
    return e.object + " carries no Cartesian state to plan from";
  }
  std::string operator()(const E::DeadlineLeavesNoHorizon& e) const {
    // The value is zero or negative for this case: a deadline one hour before the earliest start
    // carries -3600.
    return fmt::format(
        "the deadline leaves no horizon: {} s from the earliest start; a profile's deadline must be after the epoch "
        "planning may begin",
        format_display(e.seconds_from_start));
  }
  std::string operator()(const E::NoReachableFamily&) const {
    return "no relative-orbit family is reachable: both crossing permissions are withdrawn, and every natural "
           "geometry crosses or occupies one axis or the other";
  }
  std::string operator()(const E::NoFarFieldComposition&) const {
    return "no far-field composition satisfies the phasing constraints continuously from Lambert departure through "
           "the drift-coast handoff";
  }
  std::string operator()(const E::NoFeasiblePlan& e) const {
    return "no feasible plan: " + join_texts(e.rejections, "; ");
  }
  std::string operator()(const E::PropagationFailed& e) const { return "propagation failed: " + e.message; }
  std::string operator()(const E::Targeting& e) const { return e.error.to_string(); }
  std::string operator()(const E::ScanStepTooFine& e) const {
    // With the planner's bound of 1e7 samples, a 1 s step over 180 days would need about 15.6
    // million, so it is refused with this text.
    return fmt::format(
        "a scan step of {} s needs more than {} samples over the {} s horizon; choose a coarser scan step",
        format_display(e.step_seconds), format_display(e.bound), format_display(e.horizon_seconds));
  }
  std::string operator()(const E::SearchFailed& e) const { return e.error.message(); }
  std::string operator()(const E::UnusableStep& e) const {
    // The negated test also catches NaN, which would slip past a plain "<= 0" and be reported as
    // longer than the horizon. Whatever passes it is described as too long, so this case must be
    // raised for those two reasons alone.
    if (!(e.step_seconds > 0.0))
      return fmt::format("the {} of {} s is not a positive span; every arc of the plan is sampled at it", e.name,
                         format_display(e.step_seconds));
    return fmt::format(
        "the {} of {} s is longer than the {} s horizon it samples; choose a step shorter than the horizon", e.name,
        format_display(e.step_seconds), format_display(e.horizon_seconds));
  }
  std::string operator()(const E::HorizonTooLong& e) const {
    // The bound is shown in seconds and again in days: 15552000 s becomes 180 days.
    return fmt::format(
        "the deadline lies {} s after the earliest start, beyond the {} s ({} days) a plan may span: every arc of "
        "the plan is flown across the whole horizon; choose an earlier deadline",
        format_display(e.horizon_seconds), format_display(e.bound_seconds), format_display(e.bound_seconds / 86400.0));
  }
  std::string operator()(const E::BoundaryBeyondLinearModel& e) const {
    // The ratio is stored as a fraction and shown as a percentage, so 0.25 reads as 25%.
    return fmt::format(
        "a range boundary of {} km lies beyond {} km, {}% of the target's orbital radius: the relative-motion models "
        "are linear about the target and do not hold farther from it",
        format_display(e.range_boundary_km), format_display(e.extent_km), format_display(100.0 * e.radius_ratio));
  }
  std::string operator()(const E::StateOutOfReach& e) const {
    // The limit comes from the shared constant and not from the error, so the check that raises
    // this case has to compare against the same constant for the sentence to hold.
    return fmt::format(
        "{} lies {} km from the Earth's centre, beyond its Hill radius ({} km): it is in no orbit about the Earth "
        "to plan from",
        e.object, format_display(e.radius_km), format_display(constants::EARTH_HILL_RADIUS_KM));
  }
};

}  // namespace

std::string RPOFamilyRejection::to_string() const { return fmt::format("{}: {}", enum_text(family), reason); }

std::string RPOPlannerError::to_string() const { return std::visit(Display{}, value); }

}  // namespace nv
