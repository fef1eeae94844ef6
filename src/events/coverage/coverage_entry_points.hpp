// Coverage grids and sensor placement for one satellite or a whole constellation: the target
// ephemerides are built over [start, end] at the caller's step (a constellation's covering TEME
// cache is served without propagation) and handed to the coverage core. The members' and the
// satellite's own caches are never changed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "bodies/constellation/constellation.hpp"
#include "bodies/satellite/satellite.hpp"
#include "events/coverage/sensor_placement.hpp"

namespace nv {

// The satellite's TEME ephemeris over the window, built on a window copy: the propagation's
// text, or "failed to build satellite ephemeris for coverage" when it leaves no table.
std::expected<Ephemeris, CoverageError> satellite_coverage_ephemeris(const Satellite& satellite,
                                                                     const ModifiedJulianDate& start,
                                                                     const ModifiedJulianDate& end, TimeSpan step);

// Placement against the one satellite; its ephemeris is built (and may fail) before the
// placement's own checks.
std::expected<SensorPlacementReport, CoverageError> satellite_sensor_placement(
    const Satellite& satellite, std::span<const Sensor> sensors, std::span<const GeodeticPosition> sites,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step, const PlacementOptions& options,
    std::span<const Transmitter> transmitters, const std::optional<BistaticLinkBudget>& link_budget);

// One sensor's grid: bistatic through a one-sensor co-located placement when a link budget,
// transmitters and sites are all given, else monostatic.
std::expected<CoverageGrid, CoverageError> satellite_coverage_grid(
    const Satellite& satellite, const Sensor& sensor, std::span<const GeodeticPosition> sites,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step, CoverageMetric metric,
    std::uint32_t min_observations, std::span<const Transmitter> transmitters,
    const std::optional<BistaticLinkBudget>& link_budget);

// The members' TEME ephemerides over the window in ascending member-id order; a member that
// cannot be propagated is left out and logged. A reversed window, one past the bounds of
// work_limits.hpp, or a stop request is refused.
std::expected<std::vector<SharedEphemeris>, CoverageError> constellation_coverage_targets(
    const Constellation& constellation, const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step);

std::expected<CoverageGrid, CoverageError> constellation_coverage_grid(
    const Constellation& constellation, const Sensor& sensor, std::span<const GeodeticPosition> sites,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step, CoverageMetric metric,
    std::uint32_t min_observations, std::span<const Transmitter> transmitters,
    const std::optional<BistaticLinkBudget>& link_budget);

// One grid per sensor in sensor order, each equal to constellation_coverage_grid of that sensor.
std::expected<std::vector<CoverageGrid>, CoverageError> constellation_coverage_grids(
    const Constellation& constellation, std::span<const Sensor> sensors, std::span<const GeodeticPosition> sites,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step, CoverageMetric metric,
    std::uint32_t min_observations);

std::expected<SensorPlacementReport, CoverageError> constellation_sensor_placement(
    const Constellation& constellation, std::span<const Sensor> sensors, std::span<const GeodeticPosition> sites,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step, const PlacementOptions& options,
    std::span<const Transmitter> transmitters, const std::optional<BistaticLinkBudget>& link_budget);

}  // namespace nv
