// The error of RPO planning, and the record of one relative-orbit family that produced no plan.
// Each has one display text, its message; at the Python boundary the planner error becomes
// ValueError with that text.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "enums/relative_orbit_family.hpp"
#include "propagation/targeting/targeting_error.hpp"

namespace nv {

// "{family}: {reason}", the reason unchanged (nothing escaped), e.g. "Perch: hold point lit".
struct RPOFamilyRejection {
  RelativeOrbitFamily family;
  std::string reason;

  std::string to_string() const;
  friend bool operator==(const RPOFamilyRejection&, const RPOFamilyRejection&) = default;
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
  // A scan step so fine that walking the horizon at it would take more than `bound` samples.
  struct ScanStepTooFine {
    double step_seconds;
    double horizon_seconds;
    double bound;
  };
  // A scan of the search that could not run (an epoch difference the reference tables cannot
  // make); shows the error's text alone and keeps its case.
  struct SearchFailed {
    Error error;
  };
  // A starting state beyond the Earth's Hill radius: no orbit about the Earth to plan from.
  struct StateOutOfReach {
    std::string object;
    double radius_km;
  };

  // A scan or arc step (named) that is not positive (an arc step) or longer than the horizon.
  struct UnusableStep {
    std::string name;
    double step_seconds;
    double horizon_seconds;
  };
  // A deadline farther from the earliest start than a plan may span.
  struct HorizonTooLong {
    double horizon_seconds;
    double bound_seconds;
  };
  // A range boundary beyond the extent where the linear relative-motion models hold.
  struct BoundaryBeyondLinearModel {
    double range_boundary_km;
    double extent_km;
    double radius_ratio;  // the extent over the target's orbital radius
  };

  using Variant = std::variant<NoCartesianState, DeadlineLeavesNoHorizon, NoReachableFamily, NoFarFieldComposition,
                               NoFeasiblePlan, PropagationFailed, Targeting, ScanStepTooFine, SearchFailed,
                               StateOutOfReach, UnusableStep, HorizonTooLong, BoundaryBeyondLinearModel>;
};
}  // namespace detail

struct RPOPlannerError : ErrorVariant<detail::RPOPlannerErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string to_string() const;
};

// No feasible plan and a failed propagation are failures of the search; a targeting error keeps
// its own case; the rest are refused requests.
inline Error::Kind error_kind(const RPOPlannerError& error) {
  if (std::holds_alternative<RPOPlannerError::NoFeasiblePlan>(error.value) ||
      std::holds_alternative<RPOPlannerError::PropagationFailed>(error.value))
    return Error::Kind::Failure;
  if (const auto* inner = std::get_if<RPOPlannerError::Targeting>(&error.value)) return error_kind(inner->error);
  if (const auto* inner = std::get_if<RPOPlannerError::SearchFailed>(&error.value)) return inner->error.kind();
  return Error::Kind::InvalidArgument;
}

}  // namespace nv
