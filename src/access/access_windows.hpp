// The access-window scans of each bore kind: the margin evaluators and crossing refinements of
// the inertial, horizon, target-tracking and grid (zenith) bores, the single-pair query behind
// the Ephemeris access methods, the grid scan of coverage and the one-observer, many-target batch.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "elements/horizon_state.hpp"
#include "access/access_grid_build.hpp"
#include "access/sensor_access_windows.hpp"
#include "elements/topocentric_state.hpp"

namespace nv {

// At most this many candidate targets in one batch; larger requests are refused before anything
// is allocated.
inline constexpr std::uint64_t ACCESS_BATCH_MAX_TARGETS = 1'000'000;

namespace detail {
struct AccessQueryErrorCases {
  struct MissingInertialAngles {
    friend bool operator==(const MissingInertialAngles&, const MissingInertialAngles&) = default;
  };
  struct ReversedSpan {
    friend bool operator==(const ReversedSpan&, const ReversedSpan&) = default;
  };
  struct EmptyObserver {
    friend bool operator==(const EmptyObserver&, const EmptyObserver&) = default;
  };
  struct EmptyTarget {
    friend bool operator==(const EmptyTarget&, const EmptyTarget&) = default;
  };
  struct TooManyTargets {
    std::uint64_t targets;
    friend bool operator==(const TooManyTargets&, const TooManyTargets&) = default;
  };
  struct Grid {
    AccessGridError error;
    friend bool operator==(const Grid&, const Grid&) = default;
  };
  // The Earth-fixed observer of an observation could not be lifted over the span.
  struct Observer {
    Error error;
    friend bool operator==(const Observer&, const Observer&) = default;
  };
  using Variant =
      std::variant<MissingInertialAngles, ReversedSpan, EmptyObserver, EmptyTarget, TooManyTargets, Grid, Observer>;
};
}  // namespace detail

// "inertial bore requires right_ascension and declination", "start epoch must be <= end epoch",
// "observer ephemeris is empty", "target ephemeris is empty", the batch-size refusal, or the
// grid build's own text.
struct AccessQueryError : ErrorVariant<detail::AccessQueryErrorCases> {
  using ErrorVariant::ErrorVariant;
  std::string to_string() const;
  // A stop request ended the grid build.
  bool interrupted() const;
};

// The bore of an Ephemeris access question: a fixed inertial direction (right ascension and
// declination of the elements), a fixed azimuth and elevation in the host's local horizon, or
// the direction to a tracked primary target.
using AccessBoreInput = std::variant<TopocentricElements, HorizonElements, const Ephemeris*>;

// The four margins at an arbitrary epoch and their crossing refinements.
std::optional<double> inertial_access_margin_at_epoch(const EpochMarginContext& context,
                                                      const ModifiedJulianDate& epoch);
std::optional<double> horizon_access_margin_at_epoch(const EpochMarginContext& context,
                                                     const ModifiedJulianDate& epoch);
std::optional<double> target_access_margin_at_epoch(const EpochMarginContext& context, const ModifiedJulianDate& epoch);
std::optional<double> grid_access_margin_at_epoch(const EpochMarginContext& context, const ModifiedJulianDate& epoch);
ModifiedJulianDate refine_crossing_epoch_inertial_access(const EpochMarginContext& context,
                                                         const ModifiedJulianDate& lo, const ModifiedJulianDate& hi,
                                                         double margin_lo, double margin_hi);
ModifiedJulianDate refine_crossing_epoch_horizon_access(const EpochMarginContext& context, const ModifiedJulianDate& lo,
                                                        const ModifiedJulianDate& hi, double margin_lo,
                                                        double margin_hi);
ModifiedJulianDate refine_crossing_epoch_target_access(const EpochMarginContext& context, const ModifiedJulianDate& lo,
                                                       const ModifiedJulianDate& hi, double margin_lo,
                                                       double margin_hi);
ModifiedJulianDate refine_crossing_epoch_coverage(const EpochMarginContext& context, const ModifiedJulianDate& lo,
                                                  const ModifiedJulianDate& hi, double margin_lo, double margin_hi);

// The windows of one target on a grid of the observer with caller-supplied bores (the zenith
// for coverage), optionally with the target's positions at the grid samples and a bistatic gate.
SensorAccessReport access_windows(const Ephemeris& observer, const SensorAccessGrid& grid,
                                  std::span<const std::optional<Eigen::Vector3d>> bores, const Ephemeris& target,
                                  const SensorConstraints& constraints,
                                  const std::vector<Eigen::Vector3d>* target_positions, const BistaticGate* gate);

// The windows of one target on a grid of the observer with the line of sight itself as the bore
// (so the target-angle gate never restricts), optionally with the target's positions at the grid
// samples. The report's start and end are the evaluated span: the grid's cut to the target's.
SensorAccessReport line_of_sight_access_windows(const Ephemeris& observer, const SensorAccessGrid& grid,
                                                const Ephemeris& target, const SensorConstraints& constraints,
                                                const std::vector<Eigen::Vector3d>* target_positions);

// The windows in which `observer` sees `target` over the overlap of their spans (the report of
// the Ephemeris access methods).
std::expected<SensorAccessReport, AccessQueryError> ephemeris_sensor_access(const Ephemeris& observer,
                                                                            const AccessBoreInput& bore,
                                                                            const Ephemeris& target,
                                                                            const SensorConstraints& constraints);

// One observer against many candidates over [start, end] on the thread pool: the windows of every
// candidate concatenated in candidate order. A candidate whose scan fails abnormally contributes
// no windows. With `tracking_within_span`, a tracked bore exists only within the tracked table.
std::expected<SensorAccessReport, AccessQueryError> sensor_access_batch(
    const Ephemeris& observer, std::span<const Ephemeris* const> targets, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end, const SensorConstraints& constraints, const AccessBoreInput& bore,
    bool tracking_within_span = false);

// The access question of an observation: its observer, held fixed to the Earth at its position
// at the observation epoch and sampled every 60 s over [start, end], carries a sensor pointed by
// `bore` (the observation's stored direction, or a tracked ephemeris); the windows of every
// candidate in candidate order. The observer lift fails first (a reversed span included).
std::expected<SensorAccessReport, AccessQueryError> observation_sensor_access(
    const CartesianState& observer, std::span<const Ephemeris* const> candidates, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end, const SensorConstraints& constraints, const AccessBoreInput& bore);

// A grid or observer failure keeps its own case; the rest are refused requests.
inline Error::Kind error_kind(const AccessQueryError& error) {
  if (const auto* inner = std::get_if<AccessQueryError::Grid>(&error.value)) return error_kind(inner->error);
  if (const auto* inner = std::get_if<AccessQueryError::Observer>(&error.value)) return error_kind(inner->error);
  return Error::Kind::InvalidArgument;
}

}  // namespace nv
