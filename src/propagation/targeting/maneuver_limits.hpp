// The propulsion budget of a satellite and the verdict of a maneuver plan against it: each
// violated limit, the verdict that lists them, and why a candidate burn schedule was turned down.
// Their display texts are what the user reads to decide which budget to widen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error_variant.hpp"
#include "propagation/targeting/targeting_error.hpp"

namespace nv {

// The propulsion budget a satellite's burn plans are judged against. A total-delta-v budget is
// not one of them: it follows from the tank masses through the rocket equation.
struct ManeuverLimits {
  // Largest single impulse [km/s]; infinity declares no limit.
  double max_delta_v_per_burn = std::numeric_limits<double>::infinity();
  // Longest single burn [s]; infinity declares no limit.
  double max_burn_duration = std::numeric_limits<double>::infinity();
  // Shortest gap from the end of one burn to the start of the next [s]. A burn of duration d
  // commanded at t occupies [t − d/2, t + d/2]; 0 still forbids overlapping burns.
  double minimum_burn_spacing = 0.0;

  // (inf, inf, 0): nothing declared.
  static ManeuverLimits unlimited() { return {}; }
  ManeuverLimits with_max_delta_v_per_burn(double value) const;
  ManeuverLimits with_max_burn_duration(double value) const;
  ManeuverLimits with_minimum_burn_spacing(double value) const;

  // The three limits in field order (SipHash-1-3 of their bit patterns, -0 as +0).
  std::uint64_t hash() const;

  // IEEE comparison: limits holding a NaN are not equal to themselves.
  friend bool operator==(const ManeuverLimits&, const ManeuverLimits&) = default;
};

namespace detail {
struct ManeuverLimitViolationCases {
  // The commanded impulse of burn `index` is above the per-burn limit.
  struct DeltaVPerBurn {
    std::size_t index;
    double delta_v;
    double limit;
    friend bool operator==(const DeltaVPerBurn&, const DeltaVPerBurn&) = default;
  };
  // The finite burn `index` runs longer than the duration limit.
  struct BurnDuration {
    std::size_t index;
    double duration;
    double limit;
    friend bool operator==(const BurnDuration&, const BurnDuration&) = default;
  };
  // The gap from the end of the earlier burn to the start of the later one (negative when they
  // overlap) is below the minimum spacing.
  struct BurnSpacing {
    std::size_t earlier_index;
    std::size_t later_index;
    double spacing;
    double limit;
    friend bool operator==(const BurnSpacing&, const BurnSpacing&) = default;
  };

  using Variant = std::variant<DeltaVPerBurn, BurnDuration, BurnSpacing>;
};
}  // namespace detail

// One violated propulsion limit. Δv in km/s (printed as m/s), durations and gaps in s.
struct ManeuverLimitViolation : ErrorVariant<detail::ManeuverLimitViolationCases> {
  using ErrorVariant::ErrorVariant;

  // "DeltaVPerBurn", "BurnDuration" or "BurnSpacing".
  std::string_view kind_name() const;
  // By how much the limit is missed: quantity − limit, or limit − spacing for the spacing;
  // positive for a real violation, NaN when either value is NaN.
  double overage() const;
  // e.g. "burn 0 commands 12.346 m/s, 2.346 m/s over the 10.000 m/s per-burn limit; add a burn
  // so the solve can spread the Δv".
  std::string to_string() const;
  // The per-burn index (absent for a spacing), the spacing's pair (absent otherwise), and the
  // limit every kind carries.
  std::optional<std::size_t> index() const;
  std::optional<std::size_t> earlier_index() const;
  std::optional<std::size_t> later_index() const;
  double limit() const;
  // The kind value, then the case's fields in order.
  std::uint64_t hash() const;
  // "ManeuverLimitViolation('DeltaVPerBurn', overage=0.002)"
  std::string repr() const;
};

// The verdict of one plan: the finite-burn duration each burn was judged with (all zero for an
// impulsive evaluation, +inf for burns the vehicle's mass could not size) and every violated
// limit in the order found.
struct ManeuverPlanFeasibility {
  std::vector<double> burn_durations;
  std::vector<ManeuverLimitViolation> violations;

  bool is_feasible() const { return violations.empty(); }
  // Σ (Δv − limit) over the per-burn Δv violations from −0.0: the one number that ranks two
  // infeasible schedules [km/s].
  double delta_v_overage() const;
  // "feasible", or "infeasible: " and the violation texts joined with "; ".
  std::string to_string() const;
  // is_feasible (one byte), the durations with their count, the number of violations.
  std::uint64_t hash() const;
  // "ManeuverPlanFeasibility(is_feasible=False, violations=2)"
  std::string repr() const;
  friend bool operator==(const ManeuverPlanFeasibility&, const ManeuverPlanFeasibility&) = default;
};

namespace detail {
struct BurnScheduleRejectionReasonCases {
  struct Unreachable {
    TargetingError error;
  };
  struct Infeasible {
    ManeuverPlanFeasibility feasibility;
  };

  using Variant = std::variant<Unreachable, Infeasible>;
};
}  // namespace detail

// Why a candidate burn schedule was turned down: a schedule that cannot be solved
// (Unreachable) or a plan the satellite cannot fly (Infeasible). Its text is the inner text.
struct BurnScheduleRejectionReason : ErrorVariant<detail::BurnScheduleRejectionReasonCases> {
  using ErrorVariant::ErrorVariant;

  std::string to_string() const;
};

}  // namespace nv
