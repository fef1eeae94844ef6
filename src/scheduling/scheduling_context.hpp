// The prepare half of sensor scheduling: every distinct request target and every observer
// satellite propagated over the horizon once, and the access fill of every (sensor, target)
// pair. It depends only on the network, the targets and the horizon, so one context serves any
// number of placements; once built it is only read.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "scheduling/scheduling_access_fill.hpp"
#include "bodies/sensor_network/sensor_network.hpp"
#include "core/error_variant.hpp"
#include "propagation/work_limits.hpp"

namespace nv {

inline constexpr double MAXIMUM_SCHEDULING_HORIZON_DAYS = MAX_WINDOW_SPAN_DAYS;
inline constexpr TimeSpan SCHEDULER_PRELOAD_STEP{0, 60'000'000'000};
// States the preload may hold over all its ephemerides (60 s samples of the horizon times the
// distinct targets and observers): the bound of one request, some 12 GB. A year's horizon then
// takes some 190 satellites, a week some 9,900.
inline constexpr std::uint64_t SCHEDULER_PRELOAD_MAX_STATES = MAX_REQUEST_STATES;

struct SensorSchedulingContext {
  std::vector<AccessFillEntry> access_fill;  // pair order
  ModifiedJulianDate start;
  ModifiedJulianDate end;
  std::set<std::string> failed_target_ids;
  // The observer satellites' and the propagated targets' ephemerides by satellite id.
  std::map<std::string, SharedEphemeris> ephemerides_by_id;
  // The network's sensor ids in candidate order: a run against another network would read this
  // network's windows under a shared id.
  std::vector<std::string> sensor_ids;

  std::size_t access_pair_count() const { return access_fill.size(); }
};

// The targets whose ephemeris was built (distinct, in first-seen order) and every built
// ephemeris by member key.
struct EphemerisPreload {
  std::vector<const Satellite*> targets;
  KeyedEphemerides keyed_ephemerides;
  std::set<std::string> failed_target_ids;
};

namespace detail {
struct SchedulingContextErrorCases {
  struct ReversedHorizon {};
  // Two collecting sensors of the network under one id: the access windows, the busy lists and
  // the allowlists are all keyed by id, so the looks of one would be placed in the other's
  // windows.
  struct DuplicateSensorId {
    std::string id;
  };
  struct HorizonTooLong {
    double days;
  };
  struct PreloadTooLarge {
    std::uint64_t states;
    std::uint64_t ephemerides;
    std::uint64_t samples;
  };
  // The batch propagation's text for an observer satellite.
  struct ObserverPropagation {
    std::string message;
  };
  struct AccessFill {
    AccessFillError error;
  };
  struct Interrupted {};
  using Variant = std::variant<ReversedHorizon, DuplicateSensorId, HorizonTooLong, PreloadTooLarge, ObserverPropagation,
                               AccessFill, Interrupted>;
};
}  // namespace detail

// "scheduling horizon end epoch must be >= start epoch", the repeated sensor id, "scheduling
// horizon of {} days exceeds the maximum of 366 days; split a longer campaign into successive
// schedule calls", the preload
// refusal, an observer's propagation text, the access fill's text, or "interrupted".
struct SchedulingContextError : ErrorVariant<detail::SchedulingContextErrorCases> {
  using ErrorVariant::ErrorVariant;
  std::string to_string() const;
};

// End not before start (as stored) and a span of at most 366 days (a difference of fractional
// day numbers, without time-system conversion; zero and exactly 366 days are accepted).
std::expected<void, SchedulingContextError> check_scheduling_horizon(const ModifiedJulianDate& start,
                                                                     const ModifiedJulianDate& end);

// Propagates the distinct targets of `request_targets` (first request per satellite id) and the
// observer satellites over [start, end] at 60 s on the CPU. A target that fails is logged and
// listed as failed; an observer that fails fails the preload (the smallest key's text). A
// preload over SCHEDULER_PRELOAD_MAX_STATES is refused before anything is propagated.
std::expected<EphemerisPreload, SchedulingContextError> preload_scheduler_ephemerides(
    std::span<const Satellite> observer_satellites, std::span<const Satellite* const> request_targets,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end);

// Observer satellites' ephemerides by their ids, then the targets' (a target replaces an
// observer of the same id).
std::map<std::string, SharedEphemeris> index_ephemerides_by_satellite(std::span<const Satellite> observer_satellites,
                                                                      const KeyedEphemerides& keyed);

// The first id that two collecting sensors of the network share (ground stations' sensors, then
// observer satellites', in network order), if any.
std::optional<std::string> repeated_sensor_id(const SensorNetwork& network);

// Horizon check, a network whose collecting sensors repeat an id, preload, access fill and
// index, in this order; the first failure ends it.
// `request_targets` are the requests' target satellites in request order.
std::expected<SensorSchedulingContext, SchedulingContextError> build_scheduling_context(
    const SensorNetwork& network, std::span<const Satellite* const> request_targets, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end);

// A stopped preparation is a failure of the work, an access fill keeps its own case, and
// everything else is the request's.
inline Error::Kind error_kind(const SchedulingContextError& error) {
  if (std::holds_alternative<SchedulingContextError::Interrupted>(error.value)) return Error::Kind::Failure;
  if (const auto* inner = std::get_if<SchedulingContextError::AccessFill>(&error.value))
    return error_kind(inner->error);
  return Error::Kind::InvalidArgument;
}

}  // namespace nv
