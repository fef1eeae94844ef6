#include "propagation/targeting/maneuver_limits.hpp"

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/hash.hpp"
#include "core/join.hpp"

namespace nv {
namespace {

using V = ManeuverLimitViolation;

// Velocities are held in km/s and printed in m/s, the unit thruster limits are quoted in.
std::string metres_per_second(double km_per_s) { return format_fixed(km_per_s * 1000.0, 3); }
std::string seconds(double value) { return format_fixed(value, 1); }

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

ManeuverLimits ManeuverLimits::with_max_delta_v_per_burn(double value) const {
  ManeuverLimits copy = *this;
  copy.max_delta_v_per_burn = value;
  return copy;
}

ManeuverLimits ManeuverLimits::with_max_burn_duration(double value) const {
  ManeuverLimits copy = *this;
  copy.max_burn_duration = value;
  return copy;
}

ManeuverLimits ManeuverLimits::with_minimum_burn_spacing(double value) const {
  ManeuverLimits copy = *this;
  copy.minimum_burn_spacing = value;
  return copy;
}

std::uint64_t ManeuverLimits::hash() const {
  return FieldHasher().add(max_delta_v_per_burn).add(max_burn_duration).add(minimum_burn_spacing).finish();
}

std::string_view ManeuverLimitViolation::kind_name() const {
  static constexpr std::string_view names[] = {"DeltaVPerBurn", "BurnDuration", "BurnSpacing"};
  return names[value.index()];
}

double ManeuverLimitViolation::overage() const {
  struct Overage {
    double operator()(const DeltaVPerBurn& v) const { return v.delta_v - v.limit; }
    double operator()(const BurnDuration& v) const { return v.duration - v.limit; }
    double operator()(const BurnSpacing& v) const { return v.limit - v.spacing; }
  };
  return std::visit(Overage{}, value);
}

std::string ManeuverLimitViolation::to_string() const { return std::visit(Display{overage()}, value); }

std::string ManeuverPlanFeasibility::to_string() const {
  if (is_feasible()) return "feasible";
  return "infeasible: " + join_texts(violations, "; ");
}

std::string BurnScheduleRejectionReason::to_string() const {
  struct Text {
    std::string operator()(const Unreachable& r) const { return r.error.to_string(); }
    std::string operator()(const Infeasible& r) const { return r.feasibility.to_string(); }
  };
  return std::visit(Text{}, value);
}

}  // namespace nv
