// Test-only entry points of the sensor access grid: the margin of one instant, and every margin
// of a grid built both ways (shared and owned) with the samples it was computed from, so the
// Python tests can recompute the margins independently.
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/eigen.hpp"
#include "bindings/core/module.hpp"
#include "access/access_grid_build.hpp"
#include "access/access_windows.hpp"
#include "access/sensor_access_windows.hpp"
#include "parallel/pool.hpp"

namespace nv::py {
namespace {

using Knot = std::array<double, 8>;         // days, nanoseconds, x, y, z, vx, vy, vz (UTC)
using Constraints = std::array<double, 7>;  // the five angles and range, then the two flags
using Transmitter = std::array<double, 5>;  // latitude, longitude, altitude, max product, mask
using GateSite = std::array<double, 5>;     // TEME site x, y, z, max product, mask
using Rows = std::vector<std::vector<double>>;
using Columns = std::vector<std::vector<Eigen::Vector3d>>;
using GridResult = std::tuple<std::vector<std::array<std::int64_t, 2>>, Rows, Rows, Rows, Columns, Columns, Rows, Rows>;

// The array order is the contract with the Python tests. Numbers pass through without a change of
// unit, and a flag is on for anything but zero: a tail of 0.0, 1.0 forbids an eclipsed target and
// allows an eclipsed sensor.
SensorConstraints constraints_of(const Constraints& c) {
  SensorConstraints out;
  out.maximum_target_angle = c[0];
  out.minimum_sun_angle = c[1];
  out.minimum_earth_angle = c[2];
  out.minimum_moon_angle = c[3];
  out.maximum_range = c[4];
  out.allow_target_eclipse = c[5] != 0.0;
  out.allow_sensor_eclipse = c[6] != 0.0;
  return out;
}

// Both casts drop the fraction, so the day must come whole: 60000.5 becomes day 60000 and the half
// day is not carried into the nanoseconds. A day has 8.64e13 ns, well below 2⁵³, so a double holds
// every whole nanosecond of it exactly.
ModifiedJulianDate utc(double days, double nanoseconds) {
  return ModifiedJulianDate(static_cast<std::int64_t>(days), static_cast<std::int64_t>(nanoseconds), TimeSystem::UTC);
}

// Turns plain rows into an ephemeris. When the states are refused, the error is dropped and an
// ephemeris with only the id comes back, so a target without usable data still takes its place in
// the list and the indexes of the others do not shift.
Ephemeris ephemeris_of(const std::string& id, const std::vector<Knot>& knots) {
  std::vector<CartesianState> states;
  for (const auto& k : knots) {
    states.push_back(CartesianState{utc(k[0], k[1]), CartesianVector{k[2], k[3], k[4]},
                                    CartesianVector{k[5], k[6], k[7]}, std::nullopt, ReferenceFrame::TEME});
  }
  auto ephemeris = Ephemeris::from_states_placeholder_norad(id, std::move(states));
  if (ephemeris) return std::move(*ephemeris);
  Ephemeris empty;
  empty.satellite_id = id;
  return empty;
}

// Picks one axis out of a series of samples. An absent position becomes NaN instead of being
// skipped, so entry i still belongs to epoch i.
std::vector<double> row(const std::vector<std::optional<Eigen::Vector3d>>& positions, int axis) {
  std::vector<double> out;
  for (const auto& p : positions) out.push_back(p ? (*p)(axis) : std::nan(""));
  return out;
}

}  // namespace

// Binds four functions and adds them to the module. The definitions are static because a Python
// function object keeps a pointer to its PyMethodDef, which must therefore outlive it.
bool fill_sensor_access(PyObject* m) {
  static PyMethodDef* margin = function(
      "access_margin", {"observer", "target", "sun", "moon", "bore", "constraints", arg("gate", none)},
      [](Eigen::Vector3d observer, Eigen::Vector3d target, Eigen::Vector3d sun, Eigen::Vector3d moon,
         Eigen::Vector3d bore, Constraints c, std::optional<std::vector<GateSite>> gate_sites) {
        const SensorConstraints constraints = constraints_of(c);
        // None and an empty list differ: None passes no gate at all, while an empty list passes a
        // gate that has no sites.
        if (!gate_sites) {
          return access_constraint_margin(observer, target, sun, moon, bore, constraints, nullptr, {}, std::nullopt);
        }
        BistaticGate gate;
        std::vector<Eigen::Vector3d> sites;
        // The three lists grow together, so index i means the same transmitter in each. The sites
        // are already TEME positions and go in as their own argument; the gate's ITRF list stays
        // empty here.
        for (const auto& site : *gate_sites) {
          sites.emplace_back(site[0], site[1], site[2]);
          gate.max_range_products.push_back(site[3]);
          gate.minimum_elevations.push_back(site[4]);
        }
        return access_constraint_margin(observer, target, sun, moon, bore, constraints, &gate, sites, std::nullopt);
      },
      "The access margin of one instant; the gate, when given, lists (x, y, z, max range product, mask).");

  // Returns (epochs, sun, moon, observer, targets, transmitters, shared margins, owned margins).
  static PyMethodDef* grid = function(
      "access_grid_margins",
      {"observer", "targets", "start", "end", "constraints", "zenith_bore", arg("transmitters", none)},
      [](std::vector<Knot> observer_knots, std::vector<std::vector<Knot>> target_knots, std::array<double, 2> start,
         std::array<double, 2> end, Constraints c, bool zenith_bore,
         std::optional<std::vector<Transmitter>> sites) -> std::expected<GridResult, PythonError> {
        const Ephemeris observer = ephemeris_of("observer", observer_knots);
        std::vector<Ephemeris> targets;
        for (std::size_t i = 0; i < target_knots.size(); ++i)
          targets.push_back(ephemeris_of(std::to_string(i), target_knots[i]));
        // Addresses are taken only once `targets` is complete, since a push_back that reallocates
        // would leave earlier pointers dangling. The vector must not grow after this.
        std::vector<const Ephemeris*> pointers;
        for (const auto& t : targets) pointers.push_back(&t);
        std::vector<GeodeticPosition> positions;
        BistaticGate gate;
        // Without transmitters the loop runs over an empty list. Otherwise each one is added to
        // the geodetic list used by the shared grid and to the gate in the same order, so an index
        // names the same site in both.
        for (const auto& s : sites.value_or(std::vector<Transmitter>{})) {
          positions.push_back(GeodeticPosition{"tx", std::nullopt, s[0], s[1], s[2]});
          gate.itrf_positions.push_back(itrf_position_from_geodetic(positions.back().coordinates()).to_eigen());
          gate.max_range_products.push_back(s[3]);
          gate.minimum_elevations.push_back(s[4]);
        }
        // Tests the argument, not the number of sites: an empty list still gives a gate.
        const BistaticGate* gate_pointer = sites ? &gate : nullptr;
        const SensorConstraints constraints = constraints_of(c);
        // Eclipse of the sensor matters only when it is forbidden, so only then are the grids
        // asked for shadow samples.
        const bool shadow = !constraints.allow_sensor_eclipse;
        auto shared = build_shared_access_grid(pointers, positions, utc(start[0], start[1]), utc(end[0], end[1]));
        if (!shared) return std::unexpected(PythonError{PyExc_ValueError, shared.error().to_string()});
        const SensorAccessGrid view = SensorAccessGrid::sample_shadow(observer, *shared, gate_pointer, shadow);
        std::optional<std::span<const Eigen::Vector3d>> itrf;
        // The span looks into the gate's own vector, so no site may be added from here on.
        if (sites) itrf = std::span<const Eigen::Vector3d>(gate.itrf_positions);
        // Takes the same observer, times, sites and shadow flag as the shared route, so a
        // difference between the two sets of margins comes from how the samples were made.
        auto owned = build_owned_access_grid(observer, utc(start[0], start[1]), utc(end[0], end[1]), itrf, shadow);
        if (!owned) return std::unexpected(PythonError{PyExc_ValueError, owned.error().to_string()});

        // Computes one row of margins per target. With `precomputed` the target positions come
        // from the shared grid; without it the context gets a null pointer there and has the
        // target's ephemeris to work from.
        auto margins = [&](const SensorAccessGrid& g, bool precomputed) {
          std::vector<std::optional<Eigen::Vector3d>> bores;
          std::vector<std::vector<double>> out;
          for (std::size_t k = 0; k < targets.size(); ++k) {
            bores.clear();
            for (std::size_t i = 0; i < g.size(); ++i) {
              const auto target = targets[k].position_at_epoch(g.epochs()[i]);
              // A zenith bore is the observer's own position vector, which points away from the
              // Earth's centre. Otherwise the bore points at the target: an observer at (7000, 0,
              // 0) and a target at (7000, 100, 0) give (0, 100, 0), left unnormalised. A target
              // with no position at this epoch has no bore, and the empty entry keeps the list in
              // step with the epochs.
              if (zenith_bore)
                bores.emplace_back(g.observer_positions[i]);
              else if (target)
                bores.emplace_back(*target - g.observer_positions[i]);
              else
                bores.emplace_back(std::nullopt);
            }
            SampleMarginContext context{
                g, precomputed ? &shared->body_positions[k] : nullptr, &targets[k], bores, gate_pointer, constraints};
            std::vector<double> row_margins;
            for (std::size_t i = 0; i < g.size(); ++i) row_margins.push_back(margin_at_sample(context, i));
            out.push_back(std::move(row_margins));
          }
          return out;
        };
        std::vector<std::array<std::int64_t, 2>> epochs;
        // These epochs come from the shared view, so the owned margins line up with them only
        // where both grids sample the same instants.
        for (const auto& e : view.epochs()) epochs.push_back({e.days(), e.nanoseconds()});
        // `observers` starts with its three axis rows because it is filled by index below, while
        // the Sun and Moon rows are appended whole.
        std::vector<std::vector<double>> suns, moons, observers(3);
        for (int axis = 0; axis < 3; ++axis) {
          suns.push_back(row(shared->sun_positions, axis));
          moons.push_back(row(shared->moon_positions, axis));
          for (const auto& p : view.observer_positions) observers[axis].push_back(p(axis));
        }
        return GridResult{epochs,
                          suns,
                          moons,
                          observers,
                          shared->body_positions,
                          shared->transmitter_positions,
                          margins(view, true),
                          margins(*owned, false)};
      },
      "Every margin of a shared and an owned grid, with the samples they were computed from.");
  // Returns (days, nanoseconds, evaluations) of the crossing; `margin` is called with the
  // seconds since `lo` and returns a float or None.
  static PyMethodDef* refine = function(
      "refine_crossing_epoch", {"lo", "hi", "margin_lo", "margin_hi", "margin"},
      [](std::array<std::int64_t, 2> lo, std::array<std::int64_t, 2> hi, double margin_lo, double margin_hi,
         PyObject* margin) {
        // Both ends are exact integers of days and nanoseconds. The callback gets a float counted
        // from the low end, so an instant 1.5 s after it is passed as 1.5.
        const ModifiedJulianDate a(lo[0], lo[1], TimeSystem::UTC);
        const ModifiedJulianDate b(hi[0], hi[1], TimeSystem::UTC);
        int evaluations = 0;
        const ModifiedJulianDate crossing = refine_crossing_epoch(
            a, b, margin_lo, margin_hi, [&](const ModifiedJulianDate& t) -> std::optional<double> {
              // Counted here, so a test can bound the number of steps the search takes.
              ++evaluations;
              PyObject* seconds = PyFloat_FromDouble((t - a).in_seconds());
              PyObject* value = PyObject_CallFunctionObjArgs(margin, seconds, nullptr);
              Py_XDECREF(seconds);
              std::optional<double> out;
              if (value != nullptr && value != Py_None) out = PyFloat_AsDouble(value);
              Py_XDECREF(value);
              // A callback that raises gives a null value and so no margin, just as None does. The
              // exception is cleared because the search goes on to call Python again, which must
              // not happen with an error pending.
              PyErr_Clear();
              return out;
            });
        return std::make_tuple(crossing.days(), crossing.nanoseconds(), evaluations);
      },
      "The crossing epoch of a margin given as a Python function of the seconds since lo.");
  // Sizes this module's pool (once per process), then runs the inertial batch; returns
  // (thread count, [(target id, start days, start ns, end days, end ns)]).
  static PyMethodDef* batch = function(
      "access_batch",
      {"threads", "observer", "targets", "start", "end", "constraints", "right_ascension", "declination"},
      [](std::int64_t threads, std::vector<Knot> observer_knots, std::vector<std::vector<Knot>> target_knots,
         std::array<double, 2> start, std::array<double, 2> end, Constraints c, double ra, double dec)
          -> std::expected<
              std::tuple<std::size_t,
                         std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t>>>,
              PythonError> {
        // Runs before the batch, which uses the global pool. A pool that cannot be built raises
        // RuntimeError, while a refused batch raises ValueError, so a test can tell the two apart.
        if (auto built = parallel::build_global_pool(static_cast<std::size_t>(threads)); !built)
          return std::unexpected(PythonError{PyExc_RuntimeError, built.error().to_string()});
        const Ephemeris observer = ephemeris_of("observer", observer_knots);
        std::vector<Ephemeris> targets;
        for (std::size_t i = 0; i < target_knots.size(); ++i)
          targets.push_back(ephemeris_of(std::to_string(i), target_knots[i]));
        std::vector<const Ephemeris*> pointers;
        for (const auto& t : targets) pointers.push_back(&t);
        // Only a right ascension and a declination are given, which fix one inertial direction for
        // the whole span.
        TopocentricElements bore;
        bore.right_ascension = ra;
        bore.declination = dec;
        auto report = sensor_access_batch(observer, pointers, utc(start[0], start[1]), utc(end[0], end[1]),
                                          constraints_of(c), AccessBoreInput{bore});
        if (!report) return std::unexpected(PythonError{PyExc_ValueError, report.error().to_string()});
        std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t>> out;
        for (const auto& a : report->accesses) {
          out.emplace_back(a.target_id, a.start_epoch.days(), a.start_epoch.nanoseconds(), a.end_epoch.days(),
                           a.end_epoch.nanoseconds());
        }
        // The count is read from the pool, not echoed from the argument, so a test sees the size
        // really in use.
        return std::make_tuple(parallel::thread_count(), out);
      },
      "The inertial access batch on a pool of the given size.");
  // The chain stops at the first function that cannot be added and reports false to the caller.
  return add_function(m, margin) && add_function(m, grid) && add_function(m, refine) && add_function(m, batch);
}

}  // namespace nv::py
