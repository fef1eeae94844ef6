/*
 * Turns a targeting error into the sentence a caller reads, and measures the seconds between two
 * epochs. to_string visits the stored variant with Display, whose overloads build the text from
 * the values the case carries. A failed epoch subtraction is wrapped here as EpochConversion, and
 * its text is later taken from EpochSubtractionError instead of being worded again.
 */
#include "propagation/targeting/targeting_error.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"
#include "enums/enum_traits.hpp"
#include "twobody/arc_clearance.hpp"

namespace nv {
namespace {

using E = TargetingError;

// "radial position", "radial position and in-track position", "a, b and c".
std::string joined_directions(const std::vector<TargetDirection>& directions) {
  std::string text;
  for (std::size_t i = 0; i < directions.size(); ++i) {
    // The separator goes in front of every item but the first. For three directions, i = 1 adds ",
    // " and i = 2, the last, adds " and ". An empty list gives empty text.
    if (i > 0) text += i + 1 == directions.size() ? " and " : ", ";
    text += enum_text(directions[i]);
  }
  return text;
}

std::string_view comparison_word(double latest, double previous) {
  // NaN compares false both ways, so without this test it would fall through to "unchanged from".
  if (std::isnan(latest) || std::isnan(previous)) return "versus";
  if (latest > previous) return "up from";
  if (latest < previous) return "down from";
  return "unchanged from";
}

// std::visit needs an overload for every alternative, so a case added to the variant without one
// here does not compile.
struct Display {
  std::string operator()(const E::InvalidMeanMotion& e) const {
    return fmt::format("mean motion {} rad/s must be finite and strictly positive", format_scientific(e.mean_motion));
  }
  std::string operator()(const E::MissingVelocity&) const {
    return "the relative-dynamics layer requires a state carrying a velocity";
  }
  std::string operator()(const E::NotRelativeState& e) const {
    return "targeting requires a chief-relative state tagged RIC, got " + e.frame;
  }
  std::string operator()(const E::UnknownThruster& e) const {
    return "the satellite carries no thruster named " + e.thruster + "; name one it carries";
  }
  std::string operator()(const E::EmptySchedule&) const {
    return "the burn schedule is empty; at least one burn epoch is required";
  }
  std::string operator()(const E::NonPositiveSpan& e) const {
    return fmt::format("the arrival epoch must be strictly after the initial epoch; span is {} s",
                       format_scientific(e.span));
  }
  std::string operator()(const E::BurnOutsideSpan& e) const {
    return fmt::format("burn {} falls {} s outside the transfer span [initial, arrival]", e.index,
                       format_scientific(e.distance));
  }
  std::string operator()(const E::BurnOutOfOrder& e) const {
    // The one figure serves both as the gap and as the advised delay. That holds for a burn whose
    // epoch moves second for second with the arrival, such as an ingress burn set half a relative
    // period before it.
    const std::string shortfall = format_scientific(e.shortfall);
    return fmt::format(
        "burn {} would fall {} s before the burn it follows, so this arrival is too soon for the shape's burns to "
        "happen in the order that defines it; move the arrival {} s later, or ask for a shape with fewer burns",
        e.index, shortfall, shortfall);
  }
  // For example, a target with a velocity constraint has 6 rows, while one three-component impulse
  // supplies 3 unknowns. A second burn raises the unknowns to 6; dropping the velocity lowers the
  // rows to 3.
  std::string operator()(const E::Overdetermined& e) const {
    return fmt::format(
        "{} constraints against {} unknowns is overdetermined; add a burn or drop the velocity constraint",
        e.constraints, e.unknowns);
  }
  std::string operator()(const E::NoRelativeEvent& e) const {
    return fmt::format(
        "this relative motion has no next {}: the condition holds at every epoch, so there is nothing for a "
        "schedule to anchor to. Anchor the schedule on the other relative event, or on an epoch of the caller's "
        "choosing",
        enum_text(e.event));
  }
  std::string operator()(const E::UnreachableDirections& e) const {
    // An empty list is a diagnosis of its own, not the absence of a problem. It has to be handled
    // first, because the text below would otherwise name no direction at all.
    if (e.directions.empty())
      return "no burn at these epochs can reach this target: the schedule does not give independent control over "
             "every direction the target constrains, because its burns are placed too close together in the "
             "relative motion to act independently; spread the burns out, or move the arrival epoch";
    // The direction list follows "this target's", and the pronoun later in the sentence agrees
    // with its length: "it" for one direction, "them" for two or more.
    return fmt::format(
        "no burn at these epochs can reach this target's {}: a Δv applied at any epoch in this schedule produces "
        "no change in {} by arrival, so adding more burns at the same epochs will not help. The usual cause is a "
        "schedule spaced by whole half relative periods, where relative nodes recur — move a burn off the node, or "
        "shift the arrival epoch",
        joined_directions(e.directions), e.directions.size() == 1 ? "it" : "them");
  }
  std::string operator()(const E::ChiefPropagationFailed& e) const {
    return "the chief could not be propagated across the targeting session: " + e.message;
  }
  std::string operator()(const E::TrialPropagationFailed& e) const {
    return "a trial propagation of the candidate plan failed: " + e.message;
  }
  std::string operator()(const E::CorrectorStalled& e) const {
    // The comparison word is chosen from the unrounded ratios, so it can say "up from" or "down
    // from" between two figures that print alike. A latest ratio of 3 after a previous 2 reads "up
    // from".
    return fmt::format(
        "the corrector stalled after {} iterations at {}× the target's tolerance, {} {}×: this plan is outside the "
        "relative model's validity envelope, so the truth trajectory no longer agrees with it to first order. Check "
        "chief eccentricity, the number of revolutions J2 has to act over, and the separation relative to the "
        "chief's orbit radius",
        e.iterations, format_fixed(e.latest_ratio, 3), comparison_word(e.latest_ratio, e.previous_ratio),
        format_fixed(e.previous_ratio, 3));
  }
  std::string operator()(const E::CorrectorStillConverging& e) const {
    return fmt::format(
        "the corrector was still converging at {}× the target's tolerance when it reached its {}-iteration limit; "
        "raise the limit",
        format_fixed(e.latest_ratio, 3), e.iteration_limit);
  }
  // The returned string is built before the temporary error is destroyed, so text owned by that
  // temporary is still valid when it is copied.
  std::string operator()(const E::EpochConversion& e) const { return EpochSubtractionError(e.error).what(); }
  std::string operator()(const E::TooManyBurns& e) const {
    return fmt::format("a schedule of {} burns is above the bound of {} burns; ask for fewer burns", e.count, e.bound);
  }
  std::string operator()(const E::NonFiniteValue& e) const {
    // The quantity is placed after "the", so whoever raises this error names it without an
    // article.
    return fmt::format(
        "the {} has a component of {}; targeting requires finite values, so check the input it came from", e.quantity,
        format_scientific(e.value));
  }
  std::string operator()(const E::TooManySweepPairs& e) const {
    // The count is a double, so a grid too large for a 64-bit integer can still be reported; the
    // bound is an integer and is printed directly.
    return fmt::format(
        "a Lambert sweep of {} departure and arrival pairs is above the bound of {} pairs; use longer departure or "
        "time-of-flight steps",
        format_display(e.count), e.bound);
  }
  std::string operator()(const E::InvalidArrivalTolerance& e) const {
    // The wording "not a number of seconds of at least 0" is true of both a NaN and a negative
    // value, so one text covers them.
    return fmt::format(
        "an arrival tolerance of {} s is not a number of seconds of at least 0; give the bisection a "
        "tolerance of zero or more",
        format_display(e.value));
  }
  std::string operator()(const E::LegBelowFloor& e) const {
    // The coast's name opens the sentence, so it has to bring its own article. The error carries
    // the floor but not the arc's lowest height, which is why the text gives no figure for how far
    // below the arc passes.
    return fmt::format(
        "{} passes below {} km above the Earth's surface (the sensible atmosphere ends at {} km, and a two-body arc "
        "leaves out the oblateness that lowers it further); a coast through it is not flown as planned",
        e.coast, format_display(e.floor_km), format_display(SENSIBLE_ATMOSPHERE_HEIGHT_KM));
  }
};

}  // namespace

std::string TargetingError::to_string() const { return std::visit(Display{}, value); }

std::expected<double, TargetingError> targeting_seconds_between(const ModifiedJulianDate& later,
                                                                const ModifiedJulianDate& earlier) {
  // The argument order fixes the sign: swapped epochs give a negative number, not an error, so a
  // caller that needs a positive span has to test for it. A difference of one day and 500 000 000
  // ns gives 86 400.5.
  auto span = later.difference(earlier);
  if (!span) return std::unexpected(TargetingError::EpochConversion{std::move(span.error())});
  return span->in_seconds();
}

}  // namespace nv
