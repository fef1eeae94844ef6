// The one error of relative targeting: the relative-dynamics model, the schedule generators, the
// plan assembler, the relative-event finders, the chief arc, the corrector and every candidate of
// the burn-schedule search report through it, and the RPO layer passes it on. Its texts are
// diagnoses: most say what to change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "core/reference_data_error.hpp"
#include "enums/model_options.hpp"
#include "enums/planning_options.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The most burns a schedule generator lays out or a schedule search enumerates per candidate: a
// caller's count is checked against it before anything is allocated for the burns.
inline constexpr std::uint64_t MAXIMUM_BURN_COUNT = 10'000;

namespace detail {
struct TargetingErrorCases {
  // Given, or computed from a semi-major axis or a chief state [rad/s].
  struct InvalidMeanMotion {
    double mean_motion;
    friend bool operator==(const InvalidMeanMotion&, const InvalidMeanMotion&) = default;
  };
  struct MissingVelocity {
    friend bool operator==(const MissingVelocity&, const MissingVelocity&) = default;
  };
  // The frame a chief-relative state was tagged with instead of RIC.
  struct NotRelativeState {
    std::string frame;
    friend bool operator==(const NotRelativeState&, const NotRelativeState&) = default;
  };
  struct UnknownThruster {
    std::string thruster;
    friend bool operator==(const UnknownThruster&, const UnknownThruster&) = default;
  };
  struct EmptySchedule {
    friend bool operator==(const EmptySchedule&, const EmptySchedule&) = default;
  };
  struct NonPositiveSpan {
    double span;  // s
    friend bool operator==(const NonPositiveSpan&, const NonPositiveSpan&) = default;
  };
  // Burn `index` lies `distance` seconds before the initial epoch or after the arrival.
  struct BurnOutsideSpan {
    std::size_t index;
    double distance;
    friend bool operator==(const BurnOutsideSpan&, const BurnOutsideSpan&) = default;
  };
  // Burn `index` would come `shortfall` seconds before the burn it follows.
  struct BurnOutOfOrder {
    std::size_t index;
    double shortfall;
    friend bool operator==(const BurnOutOfOrder&, const BurnOutOfOrder&) = default;
  };
  struct Overdetermined {
    std::size_t constraints;
    std::size_t unknowns;
    friend bool operator==(const Overdetermined&, const Overdetermined&) = default;
  };
  struct NoRelativeEvent {
    RelativeEvent event;
    friend bool operator==(const NoRelativeEvent&, const NoRelativeEvent&) = default;
  };
  // The constrained directions no burn of the schedule can change by arrival, ascending; empty
  // when each is reachable alone but the burns give no independent control over all of them.
  struct UnreachableDirections {
    std::vector<TargetDirection> directions;
    friend bool operator==(const UnreachableDirections&, const UnreachableDirections&) = default;
  };
  struct ChiefPropagationFailed {
    std::string message;
    friend bool operator==(const ChiefPropagationFailed&, const ChiefPropagationFailed&) = default;
  };
  struct TrialPropagationFailed {
    std::string message;
    friend bool operator==(const TrialPropagationFailed&, const TrialPropagationFailed&) = default;
  };
  // The residual ratio did not contract enough between two truth propagations.
  struct CorrectorStalled {
    std::uint64_t iterations;
    double latest_ratio;
    double previous_ratio;
    friend bool operator==(const CorrectorStalled&, const CorrectorStalled&) = default;
  };
  struct CorrectorStillConverging {
    std::uint64_t iteration_limit;
    double latest_ratio;
    friend bool operator==(const CorrectorStillConverging&, const CorrectorStillConverging&) = default;
  };
  // Two epochs in different time systems that the reference tables cannot convert: no span
  // exists between them, so the request cannot be served.
  struct EpochConversion {
    ReferenceDataError error;
    friend bool operator==(const EpochConversion&, const EpochConversion&) = default;
  };
  // A burn count above MAXIMUM_BURN_COUNT, refused before anything is allocated for it.
  struct TooManyBurns {
    std::uint64_t count;
    std::uint64_t bound;
    friend bool operator==(const TooManyBurns&, const TooManyBurns&) = default;
  };
  // A NaN or infinite value among a solve's inputs (a relative state, a target centre, a miss)
  // or its solved impulses: `quantity` names which, `value` is the first such component.
  struct NonFiniteValue {
    std::string quantity;
    double value;
    friend bool operator==(const NonFiniteValue&, const NonFiniteValue&) = default;
  };
  // A Lambert sweep grid of more departure/arrival pairs than MAXIMUM_SWEEP_PAIRS, refused before
  // any pair is solved.
  struct TooManySweepPairs {
    double count;
    std::uint64_t bound;
    friend bool operator==(const TooManySweepPairs&, const TooManySweepPairs&) = default;
  };
  // A bisection tolerance that is NaN or negative: no window is ever short enough for it, so the
  // search would spend every probe it has.
  struct InvalidArrivalTolerance {
    double value;  // s
    friend bool operator==(const InvalidArrivalTolerance&, const InvalidArrivalTolerance&) = default;
  };
  // A planned coast (`coast` names it: a Lambert leg, a drift orbit) whose two-body arc passes
  // below `floor_km` above the Earth's ellipsoid, into the sensible atmosphere or the ground: it
  // is not flown as planned.
  struct LegBelowFloor {
    std::string coast;
    double floor_km;
    friend bool operator==(const LegBelowFloor&, const LegBelowFloor&) = default;
  };

  using Variant = std::variant<InvalidMeanMotion, MissingVelocity, NotRelativeState, UnknownThruster, EmptySchedule,
                               NonPositiveSpan, BurnOutsideSpan, BurnOutOfOrder, Overdetermined, NoRelativeEvent,
                               UnreachableDirections, ChiefPropagationFailed, TrialPropagationFailed, CorrectorStalled,
                               CorrectorStillConverging, EpochConversion, TooManyBurns, NonFiniteValue,
                               TooManySweepPairs, InvalidArrivalTolerance, LegBelowFloor>;
};
}  // namespace detail

struct TargetingError : ErrorVariant<detail::TargetingErrorCases> {
  using ErrorVariant::ErrorVariant;

  // 0 to 20 in the order of the cases above; 11 to 14 are failures of the solve itself.
  std::size_t tag() const { return value.index(); }
  std::string to_string() const;
};

// The four solver kinds (a chief or trial propagation that failed, a corrector that stalled or
// ran out of iterations) are failures; every other kind is a refused request.
inline Error::Kind error_kind(const TargetingError& error) {
  return error.tag() >= 11 && error.tag() <= 14 ? Error::Kind::Failure : Error::Kind::InvalidArgument;
}

// `later` − `earlier` in seconds (days × 86 400 plus nanoseconds × 1e-9), `earlier` converted into
// `later`'s time system first; fails when the tables cannot make that conversion.
std::expected<double, TargetingError> targeting_seconds_between(const ModifiedJulianDate& later,
                                                                const ModifiedJulianDate& earlier);

}  // namespace nv
