// Coverage of candidate ground sites: how well one sensor, placed in turn at each site, observes a
// list of target ephemerides over [start, end]. Every site is an Earth-fixed observer on the
// one-minute access grid; its access windows to every target are aggregated into a SiteCoverage
// and reduced to one score by the CoverageMetric. The sensor is treated as steerable: its
// boresight cone never gates (maximum_target_angle is widened to π), the other gates apply.
//
// The observer-independent samples (Sun, Moon, rotations, target positions) are computed once
// per call and shared by every site and sensor; sites run on the pool and are collected by
// index, so results do not depend on the thread count.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sensors/sensor.hpp"
#include "sensors/transmitter.hpp"
#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "elements/ephemeris.hpp"
#include "elements/geodetic.hpp"
#include "access/access_grid_build.hpp"
#include "enums/model_options.hpp"

namespace nv {

// At most this many (sensor, site) evaluations in one call; larger requests are refused before
// anything is allocated. Every sensor is evaluated at one site at least and every site for one
// sensor at least, so a list of sensors or of sites longer than this is refused by its length
// before a single item is read.
inline constexpr std::uint64_t COVERAGE_MAX_PAIRS = 2'000'000;

inline constexpr const char* COVERAGE_GRID_LOG_TARGET = "norvane::events::coverage_grid";
inline constexpr const char* SENSOR_PLACEMENT_LOG_TARGET = "norvane::events::sensor_placement";

// The access windows of one sensor at one site, aggregated over the targets.
struct SiteCoverage {
  std::set<std::string> covered_satellite_ids;  // targets with at least max(min_observations, 1) windows
  double total_access_time = 0.0;               // s, every window of every target
  double covered_access_time = 0.0;             // s, the windows of covered targets
  std::uint32_t pass_count = 0;                 // windows over all targets
  friend bool operator==(const SiteCoverage&, const SiteCoverage&) = default;
};

// Per-site scores in site order, positions in degrees (the sites' radians × 180/π, unwrapped).
struct CoverageGrid {
  std::vector<double> latitudes;
  std::vector<double> longitudes;
  std::vector<double> scores;

  // One score per site (an internal invariant of every caller).
  static CoverageGrid from_arrays(std::span<const GeodeticPosition> sites, std::vector<double> scores);
  friend bool operator==(const CoverageGrid&, const CoverageGrid&) = default;
};

namespace detail {
struct CoverageErrorCases {
  struct ReversedSpan {
    friend bool operator==(const ReversedSpan&, const ReversedSpan&) = default;
  };
  struct Grid {
    AccessGridError error;
    friend bool operator==(const Grid&, const Grid&) = default;
  };
  struct Observer {
    Error error;
    friend bool operator==(const Observer&, const Observer&) = default;
  };
  struct NoSensors {
    friend bool operator==(const NoSensors&, const NoSensors&) = default;
  };
  struct NoSites {
    friend bool operator==(const NoSites&, const NoSites&) = default;
  };
  struct TooFewSites {
    std::uint64_t sites;
    std::uint64_t sensors;
    friend bool operator==(const TooFewSites&, const TooFewSites&) = default;
  };
  struct TooManyPairs {
    std::uint64_t sensors;
    std::uint64_t sites;
    friend bool operator==(const TooManyPairs&, const TooManyPairs&) = default;
  };
  // The bistatic route's placement report held no grid.
  struct NoSingleGrid {
    friend bool operator==(const NoSingleGrid&, const NoSingleGrid&) = default;
  };
  // The target ephemerides could not be built (the propagation's or the window bound's text).
  struct Ephemeris {
    std::string text;
    friend bool operator==(const Ephemeris&, const Ephemeris&) = default;
  };
  struct Interrupted {
    friend bool operator==(const Interrupted&, const Interrupted&) = default;
  };
  using Variant = std::variant<ReversedSpan, Grid, Observer, NoSensors, NoSites, TooFewSites, TooManyPairs,
                               NoSingleGrid, Ephemeris, Interrupted>;
};
}  // namespace detail

// "start epoch must be <= end epoch", a grid's or an observer's own text, the placement checks
// ("optimize_sensor_locations requires at least one sensor", "... at least one candidate site",
// "multisite placement needs at least as many sites ({}) as sensors ({})"), the size refusal,
// "single-sensor coverage grid was not produced", an ephemeris build's text, or "interrupted".
struct CoverageError : ErrorVariant<detail::CoverageErrorCases> {
  using ErrorVariant::ErrorVariant;
  std::string to_string() const;
  bool interrupted() const;
};

// The size refusal of `sensors` × `sites` evaluations, when past COVERAGE_MAX_PAIRS.
std::optional<CoverageError> coverage_size_refusal(std::size_t sensors, std::size_t sites);

// A copy of the constraints with maximum_target_angle = π: a steerable ground sensor.
SensorConstraints steerable_constraints(const SensorConstraints& constraints);

// The score of one site under a metric: the covered count for the unique-satellite metrics,
// the pass count, or one of the access times [s].
double coverage_score(const SiteCoverage& coverage, CoverageMetric metric);

// The Earth-fixed observer of a site on the access sample grid: from the shared grid's rotations
// when there is one, else on its own over [start, end].
std::expected<Ephemeris, Error> coverage_observer(const GeodeticPosition& site, const SharedAccessGrid* shared,
                                                  const ModifiedJulianDate& start, const ModifiedJulianDate& end);

// The bistatic inputs of an evaluation; the gate applies only with a budget and transmitters.
struct BistaticInputs {
  std::span<const Transmitter> transmitters;
  std::optional<BistaticLinkBudget> link_budget;
  bool active() const { return link_budget.has_value() && !transmitters.empty(); }
};

// One observer's coverage of the targets under `constraints` (already widened). With a shared
// grid the observer's samples are taken from it (and the targets' precomputed positions used);
// without one the observer's own grid is built over [start, end].
std::expected<SiteCoverage, CoverageError> evaluate_site_coverage(
    const Ephemeris& observer, const SensorConstraints& constraints, std::span<const Ephemeris* const> targets,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, std::uint32_t min_observations,
    const SharedAccessGrid* shared, const BistaticInputs& bistatic = {});

// The records of every (sensor, site) pair, sensor-major (index = sensor × sites + site). Each
// site's observer is built once and serves every sensor; a site whose observer or evaluation
// fails is logged under `log_target` and gets the zero record. Fails only for the size bound
// and a stop request.
std::expected<std::vector<SiteCoverage>, CoverageError> coverage_records(
    std::span<const Sensor> sensors, std::span<const GeodeticPosition> sites, std::span<const Ephemeris* const> targets,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, std::uint32_t min_observations,
    const SharedAccessGrid* shared, const BistaticInputs& bistatic, const char* log_target);

// The shared grid of a call over the targets (and transmitter sites), or nothing when it cannot
// be built: logged at debug level as "{what}: shared access context unavailable: {}" under
// `log_target`, and the sites then build their own grids with the same results. A stop request
// is the call's error.
std::expected<std::optional<SharedAccessGrid>, CoverageError> coverage_shared_grid(
    std::span<const Ephemeris* const> targets, std::span<const GeodeticPosition> transmitter_sites,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, const char* log_target, const char* what);

// One grid per sensor from the sensor-major records, scored under `metric`.
std::vector<CoverageGrid> score_coverage_rows(std::span<const SiteCoverage> records, std::size_t sensors,
                                              std::span<const GeodeticPosition> sites, CoverageMetric metric);

// One sensor's monostatic grid over the sites.
std::expected<CoverageGrid, CoverageError> compute_coverage_grid(const Sensor& sensor,
                                                                 std::span<const GeodeticPosition> sites,
                                                                 std::span<const Ephemeris* const> targets,
                                                                 const ModifiedJulianDate& start,
                                                                 const ModifiedJulianDate& end, CoverageMetric metric,
                                                                 std::uint32_t min_observations);

// The grids of several sensors, equal to compute_coverage_grid per sensor, sharing one grid and
// one observer per site.
std::expected<std::vector<CoverageGrid>, CoverageError> compute_coverage_grids(
    std::span<const Sensor> sensors, std::span<const GeodeticPosition> sites, std::span<const Ephemeris* const> targets,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, CoverageMetric metric,
    std::uint32_t min_observations);

// A stopped run is a failure of the work; every other coverage failure reaches callers as a
// refused request, nested grid and observer errors included.
inline Error::Kind error_kind(const CoverageError& error) {
  if (std::holds_alternative<CoverageError::Interrupted>(error.value)) return Error::Kind::Failure;
  return Error::Kind::InvalidArgument;
}

}  // namespace nv
