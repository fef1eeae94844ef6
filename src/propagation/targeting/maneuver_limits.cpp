/*
 * Derives the numbers, texts and hashes of propulsion limits, violations and verdicts. A violation
 * is a variant, and its overage is computed first and handed to the display visitor, so the text
 * and the number agree. A verdict joins the texts of its violations, and a rejection reason passes
 * on the text of what it wraps. The order of the variant's alternatives matters beyond dispatch,
 * because the index selects the kind name and enters the hash.
 */
#include "propagation/targeting/maneuver_limits.hpp"

#include <fmt/format.h>

#include "core/copy_with.hpp"
#include "core/format.hpp"
#include "core/hash.hpp"
#include "core/join.hpp"

namespace nv {
namespace {

using V = ManeuverLimitViolation;

// Velocities are held in km/s and printed in m/s, the unit thruster limits are quoted in.
std::string metres_per_second(double km_per_s) { return format_fixed(km_per_s * 1000.0, 3); }
// With one decimal, an overage of 0.04 s prints as 0.0 although the limit is missed.
std::string seconds(double value) { return format_fixed(value, 1); }

// The cases do not store their overage, so it is supplied at construction. The spacing text reads
// it as a shortfall, the other two as an excess.
struct Display {
  double overage;
  std::string operator()(const V::DeltaVPerBurn& v) const {
    return fmt::format(
        "burn {} commands {} m/s, {} m/s over the {} m/s per-burn limit; add a burn so the solve can spread the Δv",
        v.index, metres_per_second(v.delta_v), metres_per_second(overage), metres_per_second(v.limit));
  }
  std::string operator()(const V::BurnDuration& v) const {
    return fmt::format(
        "burn {} runs {} s, {} s over the {} s duration limit; add a burn, or fly this Δv on a higher-thrust engine",
        v.index, seconds(v.duration), seconds(overage), seconds(v.limit));
  }
  std::string operator()(const V::BurnSpacing& v) const {
    return fmt::format("burns {} and {} are {} s apart end-to-start, {} s short of the {} s minimum; move one of them",
                       v.earlier_index, v.later_index, seconds(v.spacing), seconds(overage), seconds(v.limit));
  }
};

}  // namespace

// Returns a changed copy and leaves this object as it was. The value is not checked here; a NaN
// limit makes evaluate_feasibility report every burn.
ManeuverLimits ManeuverLimits::with_max_delta_v_per_burn(double value) const {
  return copy_with(*this, &ManeuverLimits::max_delta_v_per_burn, value);
}

ManeuverLimits ManeuverLimits::with_max_burn_duration(double value) const {
  return copy_with(*this, &ManeuverLimits::max_burn_duration, value);
}

ManeuverLimits ManeuverLimits::with_minimum_burn_spacing(double value) const {
  return copy_with(*this, &ManeuverLimits::minimum_burn_spacing, value);
}

std::uint64_t ManeuverLimits::hash() const {
  return FieldHasher().add(max_delta_v_per_burn).add(max_burn_duration).add(minimum_burn_spacing).finish();
}

std::string_view ManeuverLimitViolation::kind_name() const {
  // The names must stay in the order of the variant's alternatives. A case added or moved there
  // without the same change here would yield the wrong name or index past the array.
  static constexpr std::string_view names[] = {"DeltaVPerBurn", "BurnDuration", "BurnSpacing"};
  return names[value.index()];
}

// Spacing is a lower limit, so its subtraction is reversed: 50 s against a 60 s minimum gives 10,
// just as 70 s against a 60 s maximum does for a duration.
double ManeuverLimitViolation::overage() const {
  struct Overage {
    double operator()(const DeltaVPerBurn& v) const { return v.delta_v - v.limit; }
    double operator()(const BurnDuration& v) const { return v.duration - v.limit; }
    double operator()(const BurnSpacing& v) const { return v.limit - v.spacing; }
  };
  return std::visit(Overage{}, value);
}

std::string ManeuverLimitViolation::to_string() const { return std::visit(Display{overage()}, value); }

std::optional<std::size_t> ManeuverLimitViolation::index() const {
  if (const auto* v = std::get_if<DeltaVPerBurn>(&value)) return v->index;
  if (const auto* v = std::get_if<BurnDuration>(&value)) return v->index;
  return std::nullopt;
}

std::optional<std::size_t> ManeuverLimitViolation::earlier_index() const {
  if (const auto* v = std::get_if<BurnSpacing>(&value)) return v->earlier_index;
  return std::nullopt;
}

std::optional<std::size_t> ManeuverLimitViolation::later_index() const {
  if (const auto* v = std::get_if<BurnSpacing>(&value)) return v->later_index;
  return std::nullopt;
}

double ManeuverLimitViolation::limit() const {
  // This relies on every case having a double member named limit; a new case without one fails to
  // compile here.
  return std::visit([](const auto& v) { return v.limit; }, value);
}

std::uint64_t ManeuverLimitViolation::hash() const {
  FieldHasher hasher;
  // The kind goes in first because an impulse violation and a duration violation both feed an
  // index and two doubles, and would hash alike for equal numbers without it.
  hasher.add(std::uint64_t{value.index()});
  struct Fields {
    FieldHasher& h;
    void operator()(const DeltaVPerBurn& v) const { h.add(std::uint64_t{v.index}).add(v.delta_v).add(v.limit); }
    void operator()(const BurnDuration& v) const { h.add(std::uint64_t{v.index}).add(v.duration).add(v.limit); }
    void operator()(const BurnSpacing& v) const {
      h.add(std::uint64_t{v.earlier_index}).add(std::uint64_t{v.later_index}).add(v.spacing).add(v.limit);
    }
  };
  std::visit(Fields{hasher}, value);
  return hasher.finish();
}

std::string ManeuverLimitViolation::repr() const {
  return fmt::format("ManeuverLimitViolation('{}', overage={})", kind_name(), format_display(overage()));
}

double ManeuverPlanFeasibility::delta_v_overage() const {
  // Negative zero is the exact identity of IEEE addition, so the starting value leaves no trace in
  // the sum. Burns over by 0.002 and 0.003 km/s give 0.005; with no impulse violation the result
  // is −0.0, which compares equal to 0.
  double sum = -0.0;
  for (const auto& violation : violations)
    if (const auto* v = std::get_if<ManeuverLimitViolation::DeltaVPerBurn>(&violation.value))
      sum += v->delta_v - v->limit;
  return sum;
}

// Violations enter by number only, so verdicts with the same durations but different violations
// can share a hash. Equality still compares them in full.
std::uint64_t ManeuverPlanFeasibility::hash() const {
  FieldHasher hasher;
  hasher.add(std::uint8_t{is_feasible()}).add(std::uint64_t{burn_durations.size()});
  for (double duration : burn_durations) hasher.add(duration);
  return hasher.add(std::uint64_t{violations.size()}).finish();
}

std::string ManeuverPlanFeasibility::repr() const {
  return fmt::format("ManeuverPlanFeasibility(is_feasible={}, violations={})", is_feasible() ? "True" : "False",
                     violations.size());
}

std::string ManeuverPlanFeasibility::to_string() const {
  if (is_feasible()) return "feasible";
  return "infeasible: " + join_texts(violations, "; ");
}

// No prefix is added here: the "infeasible: " lead-in comes from the wrapped verdict, so the
// wording has one source.
std::string BurnScheduleRejectionReason::to_string() const {
  struct Text {
    std::string operator()(const Unreachable& r) const { return r.error.to_string(); }
    std::string operator()(const Infeasible& r) const { return r.feasibility.to_string(); }
  };
  return std::visit(Text{}, value);
}

}  // namespace nv
