// `norvane.events.CoverageGrid` and `SensorPlacementReport`, and `get_coverage_grid`,
// `get_coverage_grids` and `optimize_sensor_locations` of `Satellite` and `Constellation`.
#include "bindings/events/coverage.hpp"

#include <fmt/format.h>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/geometry.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"
#include "events/coverage/coverage_entry_points.hpp"

// Exposes sensor-coverage scoring and sensor placement to Python as two result types and the
// methods that produce them. A Python call lands in a lambda that hands its arguments to a
// coverage entry point, and the result comes back as one grid, a list of grids or a placement
// report. One template per shared method serves both satellites and constellations, which keeps
// argument names, order and defaults the same on both. The docstrings are assembled from shared
// pieces during registration and held in function statics, since only a pointer to their text is
// passed on.
NV_PY_DECLARE_CLASS(nv::Constellation)
NV_PY_DECLARE_CLASS(nv::CoverageGrid)
NV_PY_DECLARE_CLASS(nv::SensorPlacementReport)

NV_PY_CLASS(nv::CoverageGrid, "CoverageGrid", "events") {
  // No init is chained, so this binding defines no Python constructor for a grid. The three lists
  // are read by a shared index, one entry per site, and len counts the scores. Coordinates are in
  // degrees here but in radians in the site columns of SensorPlacementReport, so a latitude of 90
  // in a grid corresponds to about 1.5708 there.
  return Class<CoverageGrid>(R"(Per-location sensor-coverage scores ready for a globe or 2-D heatmap.

Attributes:
    latitudes (list[float]): Site latitudes [deg; -90..90].
    longitudes (list[float]): Site longitudes [deg; -180..180].
    scores (list[float]): Per-site score; units depend on the metric.)")
      .len([](const CoverageGrid& g) { return g.scores.size(); })
      .getter<&CoverageGrid::latitudes>("latitudes", "Site latitudes [deg; -90..90].")
      .getter<&CoverageGrid::longitudes>("longitudes", "Site longitudes [deg; -180..180].")
      .getter<&CoverageGrid::scores>("scores", "Per-site score; units depend on the metric.");
}

// Rows stand for sensors, not for distinct sites: three sensors sharing one best site give a
// length of 3 and the same site three times. The three column calls project members of the same
// selected_sites list, so index i means the same sensor in the sites, the coordinate columns and
// per_sensor_grids.
NV_PY_CLASS(nv::SensorPlacementReport, "SensorPlacementReport", "events") {
  return Class<SensorPlacementReport>(R"(Where each sensor was placed, with every sensor's coverage heatmap.

Made only by ``optimize_sensor_locations``. ``len(report)`` is the number of sensors.

Attributes:
    selected_sites (list[GeodeticPosition]): Chosen site per sensor, in input order.
    per_sensor_grids (list[CoverageGrid]): Per-sensor coverage heatmap over all candidate sites, in input order.
    covered_satellite_ids (list[str]): Sorted, de-duplicated identifiers of the covered satellites.
    covered_satellite_count (int): Number of distinct satellites covered by the chosen placement.
    selected_site_latitudes (list[float]): Latitude of each selected site [rad].
    selected_site_longitudes (list[float]): Longitude of each selected site [rad].
    selected_site_altitudes (list[float]): Altitude of each selected site [km].)")
      .len([](const SensorPlacementReport& r) { return r.selected_sites.size(); })
      .getter<&SensorPlacementReport::selected_sites>("selected_sites", "Chosen site per sensor, in input order.")
      .getter<&SensorPlacementReport::per_sensor_grids>(
          "per_sensor_grids", "Per-sensor coverage heatmap over all candidate sites, in input order.")
      .getter<&SensorPlacementReport::covered_satellite_ids>(
          "covered_satellite_ids", "Sorted, de-duplicated identifiers of the covered satellites.")
      .getter<&SensorPlacementReport::covered_satellite_count>(
          "covered_satellite_count", "Number of distinct satellites covered by the chosen placement.")
      .column<&SensorPlacementReport::selected_sites, &GeodeticPosition::latitude>(
          "selected_site_latitudes", "Latitude of each selected site [rad], index-aligned with ``selected_sites``.")
      .column<&SensorPlacementReport::selected_sites, &GeodeticPosition::longitude>(
          "selected_site_longitudes", "Longitude of each selected site [rad], index-aligned with ``selected_sites``.")
      .column<&SensorPlacementReport::selected_sites, &GeodeticPosition::altitude>(
          "selected_site_altitudes", "Altitude of each selected site [km], index-aligned with ``selected_sites``.");
}

namespace nv::py {
namespace {

// Starts with a line break and ends without one because it is spliced between two other pieces of
// a docstring. If the text before it ended in a line break too, a blank line would split the Args
// section.
constexpr const char* WINDOW_ARGS = R"(
    start (ModifiedJulianDate): Start of the window.
    end (ModifiedJulianDate): End of the window, at most 366 days after start.
    step (TimeSpan): Step of the target ephemerides.
    metric (CoverageMetric): What a site scores (default ``UniqueSatellitesCovered``).
    min_observations (int): Access windows a satellite needs at a site to count as covered;
        a satellite without any window is never covered.)";

// The single pair of braces takes the subject when grid_doc formats this text, so a literal brace
// added here must be doubled. The pieces appended afterwards are not formatted and can hold braces
// as they are.
constexpr const char* GRID_DOC = R"(How well one sensor, placed in turn at each candidate site, observes {}.

Each site is an Earth-fixed observer sampled every 60 s from start to end; access windows are
found by refining the sign changes of the sensor's access margin between samples, and each
site is scored by ``metric``. The sensor is treated as steerable (its boresight cone never
gates); its Sun, Earth and Moon angles, maximum range, eclipse flags and minimum duration apply.
With a link budget and at least one transmitter the access test is bistatic (the product of the
transmitter-target and target-site ranges replaces the range gate); otherwise it is monostatic.
A site whose evaluation fails scores 0. Runs without the interpreter lock.

Args:
    sensor (Sensor): The sensor.
    sites (list[GeodeticPosition]): Candidate sites.)";

constexpr const char* GRID_TAIL = R"(
    transmitters (list[Transmitter]): Illuminators of a passive sensor (default none).
    link_budget (BistaticLinkBudget | None): The receiver's link budget (default None).

Returns:
    CoverageGrid: One score per site, in site order.

Raises:
    ValueError: when end is before start, the target ephemerides cannot be built, or the sites
        exceed the limit of 2,000,000 sensor-site pairs.
    KeyboardInterrupt: on Ctrl-C.)";

// With the default bonus of 1.0 the formula below counts a satellite seen by one sensor as 1, by
// two as 2 + 1 = 3 and by three as 3 + 3 = 6. A bonus of 0 leaves the plain number of sensors.
constexpr const char* PLACEMENT_DOC = R"(Where to place the sensors among candidate sites to observe {} best.

Every sensor is evaluated at every site as ``get_coverage_grid`` does. Without
``allow_multisite`` all sensors share the single best site; with it each sensor, in order,
takes the free site that adds the most given the sensors already placed (ties: the earliest
site). ``MultiSensorCoverage`` counts a satellite seen by k sensors as k + bonus·k(k-1)/2.
Runs without the interpreter lock.

Args:
    sensors (list[Sensor]): The sensors.
    sites (list[GeodeticPosition]): Candidate sites.)";

// The first entries continue the Args section right after min_observations, in the order in which
// add_sensor_placement lists its arguments, so a new argument has to be placed in both.
constexpr const char* PLACEMENT_TAIL = R"(
    allow_multisite (bool): One distinct site per sensor instead of one shared site.
    co_detection_bonus (float): Weight of satellites seen by several sensors
        (``MultiSensorCoverage`` only).
    transmitters (list[Transmitter]): Illuminators of passive sensors (default none).
    link_budget (BistaticLinkBudget | None): The receivers' link budget (default None).

Returns:
    SensorPlacementReport: The chosen sites and every sensor's grid.

Raises:
    ValueError: when end is before start, there is no sensor or no site, multisite placement has
        fewer sites than sensors, the target ephemerides cannot be built, or the request exceeds
        the limit of 2,000,000 sensor-site pairs.
    KeyboardInterrupt: on Ctrl-C.)";

std::string grid_doc(const char* subject) {
  // fmt::runtime defers the check of the format text to run time, so a malformed brace in GRID_DOC
  // surfaces as an exception during registration, not as a build error. Only the first piece goes
  // through the formatter; the other two are added to its result.
  return fmt::format(fmt::runtime(GRID_DOC), subject) + WINDOW_ARGS + GRID_TAIL;
}
std::string placement_doc(const char* subject) {
  return fmt::format(fmt::runtime(PLACEMENT_DOC), subject) + WINDOW_ARGS + PLACEMENT_TAIL;
}

// `get_coverage_grid` and `optimize_sensor_locations` of a satellite or a constellation: the
// same arguments and defaults, passed on to the record's own entry point.
template <class Record, auto Grid>
Class<Record>& add_coverage_grid(Class<Record>& c, const char* doc) {
  // The names pair by position with the lambda's parameters after the record, so both lists must
  // change together. The defaults are written in the parameters' own types, such as
  // std::uint32_t{1} for min_observations.
  return c.method(
      "get_coverage_grid",
      {"sensor", bounded("sites", COVERAGE_MAX_PAIRS), "start", "end", "step",
       arg("metric", CoverageMetric::UniqueSatellitesCovered), arg("min_observations", std::uint32_t{1}),
       arg("transmitters", std::vector<Transmitter>{}), arg("link_budget", none)},
      [](const Record& record, Sensor sensor, std::vector<GeodeticPosition> sites, ModifiedJulianDate start,
         ModifiedJulianDate end, TimeSpan step, CoverageMetric metric, std::uint32_t min_observations,
         std::vector<Transmitter> transmitters, std::optional<BistaticLinkBudget> link_budget) {
        // Grid is a template argument and not a captured pointer, so the lambda carries no state
        // and each instantiation calls its own entry point. A link_budget left at none arrives as
        // an empty optional, the documented monostatic case.
        return Grid(record, sensor, sites, start, end, step, metric, min_observations, transmitters, link_budget);
      },
      doc, interruptible_call);
}

template <class Record, auto Placement>
Class<Record>& add_sensor_placement(Class<Record>& c, const char* doc) {
  // The limit is attached to each list alone and no product is formed here: 2,000 sensors and
  // 2,000 sites are short lists, yet they make 4,000,000 pairs, above the documented 2,000,000.
  return c.method(
      "optimize_sensor_locations",
      {bounded("sensors", COVERAGE_MAX_PAIRS), bounded("sites", COVERAGE_MAX_PAIRS), "start", "end", "step",
       arg("metric", CoverageMetric::UniqueSatellitesCovered), arg("min_observations", std::uint32_t{1}),
       arg("allow_multisite", false), arg("co_detection_bonus", 1.0), arg("transmitters", std::vector<Transmitter>{}),
       arg("link_budget", none)},
      [](const Record& record, std::vector<Sensor> sensors, std::vector<GeodeticPosition> sites,
         ModifiedJulianDate start, ModifiedJulianDate end, TimeSpan step, CoverageMetric metric,
         std::uint32_t min_observations, bool allow_multisite, double co_detection_bonus,
         std::vector<Transmitter> transmitters, std::optional<BistaticLinkBudget> link_budget) {
        // Initialised by position in the order of the struct's fields, which differs from the
        // Python argument order: the bonus comes first and allow_multisite last.
        const PlacementOptions options{co_detection_bonus, min_observations, metric, allow_multisite};
        return Placement(record, sensors, sites, start, end, step, options, transmitters, link_budget);
      },
      doc, interruptible_call);
}

}  // namespace

Class<Satellite>& add_satellite_coverage_members(Class<Satellite>& c) {
  // Static, so that the pointer from c_str stays valid after this function returns. The text is
  // built once, on the first call.
  static const std::string grid = grid_doc("this satellite");
  static const std::string placement = placement_doc("this satellite");
  add_coverage_grid<Satellite, &satellite_coverage_grid>(c, grid.c_str());
  return add_sensor_placement<Satellite, &satellite_sensor_placement>(c, placement.c_str());
}

Class<Constellation>& add_constellation_coverage_members(Class<Constellation>& c) {
  static const std::string grid = grid_doc("the members");
  static const std::string placement = placement_doc("the members");
  // The explicit std::string is needed because a literal and WINDOW_ARGS are both plain character
  // pointers, which cannot be added. This text has no subject to fill in, so it bypasses the
  // formatter.
  static const std::string grids = std::string(R"(Coverage grids of several sensors over the same candidate sites.

Equal, grid for grid, to ``get_coverage_grid`` of each sensor alone (monostatic), but the
members' ephemerides, the shared samples and each site's observer are computed once. Runs
without the interpreter lock.

Args:
    sensors (list[Sensor]): The sensors.
    sites (list[GeodeticPosition]): Candidate sites.)") +
                                   WINDOW_ARGS + R"(

Returns:
    list[CoverageGrid]: One grid per sensor, in sensor order.

Raises:
    ValueError: when the window is reversed or too large for the members' ephemerides, or the
        request exceeds the limit of 2,000,000 sensor-site pairs.
    KeyboardInterrupt: on Ctrl-C.)";
  add_coverage_grid<Constellation, &constellation_coverage_grid>(c, grid.c_str());
  // Offered for constellations only, and without transmitters or a link budget, which is why its
  // documentation limits the equality with get_coverage_grid to the monostatic case.
  c.method(
      "get_coverage_grids",
      {bounded("sensors", COVERAGE_MAX_PAIRS), bounded("sites", COVERAGE_MAX_PAIRS), "start", "end", "step",
       arg("metric", CoverageMetric::UniqueSatellitesCovered), arg("min_observations", std::uint32_t{1})},
      [](const Constellation& constellation, std::vector<Sensor> sensors, std::vector<GeodeticPosition> sites,
         ModifiedJulianDate start, ModifiedJulianDate end, TimeSpan step, CoverageMetric metric,
         std::uint32_t min_observations) {
        return constellation_coverage_grids(constellation, sensors, sites, start, end, step, metric, min_observations);
      },
      grids.c_str(), interruptible_call);
  // Returns the same class reference that came in, so the caller can go on chaining members onto
  // it.
  return add_sensor_placement<Constellation, &constellation_sensor_placement>(c, placement.c_str());
}

}  // namespace nv::py
