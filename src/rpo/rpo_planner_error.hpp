// The error of RPO planning, and the record of one relative-orbit family that produced no plan.
// Each has one display text, its message; at the Python boundary the planner error becomes
// ValueError with that text.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error_variant.hpp"
#include "enums/relative_orbit_family.hpp"
#include "propagation/targeting/targeting_error.hpp"

namespace nv {

// "{family}: {reason}", the reason unchanged (nothing escaped), e.g. "Perch: hold point lit".
struct RPOFamilyRejection {
  RelativeOrbitFamily family;
  std::string reason;

  std::string to_string() const;
};

namespace detail {
struct RPOPlannerErrorCases {
  // "{object} carries no Cartesian state to plan from"
  struct NoCartesianState {
    std::string object;
  };
  // The deadline, in seconds from the earliest start, is not after it.
  struct DeadlineLeavesNoHorizon {
    double seconds_from_start;
  };
  struct NoReachableFamily {};
  struct NoFarFieldComposition {};
  // Every family tried, each with why it produced no plan, in the order tried.
  struct NoFeasiblePlan {
    std::vector<RPOFamilyRejection> rejections;
  };
  struct PropagationFailed {
    std::string message;
  };
  // Shows the targeting error's text alone.
  struct Targeting {
    TargetingError error;
  };

  using Variant = std::variant<NoCartesianState, DeadlineLeavesNoHorizon, NoReachableFamily, NoFarFieldComposition,
                               NoFeasiblePlan, PropagationFailed, Targeting>;
};
}  // namespace detail

struct RPOPlannerError : ErrorVariant<detail::RPOPlannerErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string to_string() const;
};

}  // namespace nv
