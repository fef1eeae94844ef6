// The access fill of a scheduling run: for every hosted sensor of a network and every propagated
// request target, the windows of the horizon in which the sensor's constraints hold along the
// line of sight. The expensive geometry is shared: one access grid holds every target's
// positions, each host is sampled once, and the pairs run on the pool, collected in pair order,
// so the entries do not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "bodies/sensor_network/sensor_network.hpp"
#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "elements/ephemeris.hpp"
#include "access/access_grid_build.hpp"
#include "access/sensor_access_windows.hpp"

namespace nv {

// At most this many (sensor, target) pairs in one fill (some 2.5 GB of entries before any
// window); larger requests are refused before anything is allocated.
inline constexpr std::uint64_t ACCESS_FILL_MAX_PAIRS = 10'000'000;

// Preloaded ephemerides by member key: "t:" + a target's satellite id, "o:" + an observer
// satellite's index in the network (decimal).
using KeyedEphemerides = std::map<std::string, SharedEphemeris>;

std::string target_preload_key(std::string_view satellite_id);
std::string observer_preload_key(std::size_t index);

// Direction from the observer to the target at the start of a pair's first window.
struct LineOfSight {
  double range = 0.0;                                   // km
  Eigen::Vector3d direction = Eigen::Vector3d::Zero();  // unit
};

// The access windows of one (sensor, target) pair.
struct AccessFillEntry {
  std::optional<LineOfSight> first_window_line_of_sight;
  std::string sensor_id;
  std::string target_id;
  std::vector<SensorAccess> windows;  // disjoint, in time order, inside [span_start, span_end]
  SensorConstraints constraints;
  ModifiedJulianDate span_start;
  ModifiedJulianDate span_end;
};

// One pair to evaluate; borrows everything.
struct AccessPairTask {
  std::string_view sensor_id;
  std::string_view target_id;
  const SensorConstraints& constraints;
  const Ephemeris& observer;
  const SensorAccessGrid& observer_samples;
  const Ephemeris& target;
  std::size_t target_index;  // the target's positions in the shared grid
  bool ground_host = false;  // the observer is a site on the ground, which the Earth can hide from the target
};

namespace detail {
struct AccessFillErrorCases {
  struct Grid {
    AccessGridError error;
  };
  // A ground station's Earth-fixed ephemeris could not be built.
  struct Observer {
    Error error;
  };
  struct TooManyPairs {
    std::uint64_t sensors;
    std::uint64_t targets;
  };
  struct Interrupted {};
  using Variant = std::variant<Grid, Observer, TooManyPairs, Interrupted>;
};
}  // namespace detail

// The grid's text, the Earth-fixed observer's, the pair-count refusal, or "interrupted".
struct AccessFillError : ErrorVariant<detail::AccessFillErrorCases> {
  using ErrorVariant::ErrorVariant;
  std::string to_string() const;
};

// The refusal when `sensors` x `targets` pairs pass ACCESS_FILL_MAX_PAIRS.
std::optional<AccessFillError> access_fill_size_refusal(std::uint64_t sensors, std::uint64_t targets);

// Never fails: a margin that cannot be evaluated counts as no access. A ground host's windows
// keep only the spans in which the Earth does not stand between site and target.
AccessFillEntry evaluate_access_pair(const SharedAccessGrid& grid, const AccessPairTask& task);

// One entry per (hosted sensor, target): ground stations first, then observer satellites, each
// host's sensors in insertion order, each target in list order. `targets` hold only targets
// whose ephemeris is in `preload`.
std::expected<std::vector<AccessFillEntry>, AccessFillError> fill_scheduling_access(
    const SensorNetwork& network, const ModifiedJulianDate& start, const ModifiedJulianDate& end,
    std::span<const Satellite* const> targets, const KeyedEphemerides& preload);

// A stopped fill is a failure of the work, a grid keeps its own case; the rest is the request's.
inline Error::Kind error_kind(const AccessFillError& error) {
  if (std::holds_alternative<AccessFillError::Interrupted>(error.value)) return Error::Kind::Failure;
  if (const auto* inner = std::get_if<AccessFillError::Grid>(&error.value)) return error_kind(inner->error);
  return Error::Kind::InvalidArgument;
}

}  // namespace nv
