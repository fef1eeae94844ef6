// Test-only entry point to the batch integrator with a chosen number of pool threads, so the
// tests can show that results do not depend on it.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <tbb/task_arena.h>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "bodies/batch_integrator/batch_integrator.hpp"
#include "bodies/force_model/force_model.hpp"
#include "config/gpu_thresholds.hpp"
#include "enums/enum_traits.hpp"

namespace nv::py {
namespace {

// (id, error text or "", [days, nanoseconds, x, y, z, vx, vy, vz] per state)
using Outcome = std::tuple<std::string, std::string, std::vector<std::vector<double>>>;

// Flattens an ephemeris into plain numbers, one row of eight per knot in knot order. Each knot
// must carry a velocity, since the optional is dereferenced directly. Epoch parts become doubles,
// which hold integers exactly up to 2^53 (about 9.0e15); a full day is 8.64e13 ns, so a within-day
// nanosecond count loses nothing.
std::vector<std::vector<double>> rows_of(const Ephemeris& ephemeris) {
  std::vector<std::vector<double>> rows;
  for (const CartesianState& s : ephemeris.knots)
    rows.push_back({static_cast<double>(s.epoch.days()), static_cast<double>(s.epoch.nanoseconds()), s.position.x,
                    s.position.y, s.position.z, s.velocity->x, s.velocity->y, s.velocity->z});
  return rows;
}

// A batch with the priority's preset (drag switched, gravity model replaced unless empty), run on
// `device` ("cpu", "gpu", "auto"); epochs in `system`. Outcomes as above.
std::expected<std::vector<Outcome>, std::string> run_batch(
    std::vector<std::string> ids, std::vector<std::vector<double>> states, std::vector<std::vector<double>> props,
    std::string priority_name, bool drag, std::string gravity_name, bool analytic, std::string system_name,
    std::vector<std::int64_t> window, std::string frame, std::string device) {
  // The three names are looked up first and tested together below, so a bad priority, time system,
  // frame or window length all give the same message.
  auto priority = enum_from_text<PerformancePriority>(priority_name);
  auto system = time_system_from_name(system_name);
  auto target = reference_frame_from_name(frame);
  if (!priority || !system || !target || window.size() != 5) return std::unexpected("bad settings or window");
  // This first batch exists to expand the priority into its preset settings. They are copied,
  // edited and used to build the batch that really runs, so the drag switch reaches that one only
  // through the copy.
  BatchIntegrator batch(*priority, drag);
  IntegratorSettings replaced = batch.settings();
  if (!gravity_name.empty()) {
    auto gravity = enum_from_text<EarthGravityModel>(gravity_name);
    if (!gravity) return std::unexpected("unknown gravity model " + gravity_name);
    replaced.force_model.gravity_model = *gravity;
  }
  if (analytic) replaced.force_model.ephemeris_source = EphemerisSource::Analytical;
  // Rebuild before adding satellites: assignment replaces the whole batch, so any added earlier
  // would go with the old one.
  batch = BatchIntegrator(replaced);
  // Stops at the shorter of the two lists, so surplus ids or states are ignored here, whereas
  // batch_integrator_propagate rejects unequal lengths.
  for (std::size_t i = 0; i < ids.size() && i < states.size(); ++i) {
    const std::vector<double>& s = states[i];
    if (s.size() != 5 && s.size() != 8) return std::unexpected("a state is [days, ns, x, y, z(, vx, vy, vz)]");
    Satellite satellite;
    satellite.id = ids[i];
    CartesianState state;
    // The casts drop any fraction: a day of 60000.7 becomes 60000, and the 0.7 is not carried into
    // the nanoseconds. Callers must put the part of the day in s[1].
    state.epoch = ModifiedJulianDate(static_cast<std::int64_t>(s[0]), static_cast<std::int64_t>(s[1]), *system);
    state.position = {s[2], s[3], s[4]};
    // With five values the velocity stays unset, so the integrator receives a position-only state.
    if (s.size() == 8) state.velocity = CartesianVector{s[5], s[6], s[7]};
    satellite.cartesian_state = state;
    // Properties are taken only as a full set of five. A missing, empty or differently sized entry
    // leaves the satellite's defaults in place without an error.
    if (i < props.size() && props[i].size() == 5)
      satellite.physical_properties = {props[i][0], props[i][1], props[i][2], props[i][3], props[i][4]};
    // A satellite refused here ends the whole call with its error, while a failure during
    // propagation is reported in that satellite's own outcome.
    if (auto added = batch.add_satellite(satellite); !added) return std::unexpected(added.error());
  }
  // Any text other than "gpu" or "cpu" selects Auto, including a misspelling.
  const DevicePreference preference = device == "gpu"   ? DevicePreference::GPU
                                      : device == "cpu" ? DevicePreference::CPU
                                                        : DevicePreference::Auto;
  // The window's start, end and step arrive as integers, so they avoid the double conversion the
  // state epochs go through. A 60 s step is window[4] = 60000000000.
  auto results = batch.propagate_ephemeris(ModifiedJulianDate(window[0], window[1], *system),
                                           ModifiedJulianDate(window[2], window[3], *system), TimeSpan{0, window[4]},
                                           *target, preference);
  std::vector<Outcome> out;
  for (auto& r : results) {
    // An empty error text marks success; a failed satellite keeps its id and gets no rows, so one
    // failure does not hide the others' results.
    if (!r.outcome)
      out.emplace_back(r.satellite_id, r.outcome.error().to_string(), std::vector<std::vector<double>>{});
    else
      out.emplace_back(r.satellite_id, "", rows_of(*r.outcome));
  }
  return out;
}

}  // namespace

bool fill_batch_integrator(PyObject* m) {
  // CPython keeps a pointer to a PyMethodDef instead of copying it, so the definitions must
  // outlive the module. The function-local statics also build each one just once.
  static PyMethodDef* propagate = function(
      "batch_integrator_propagate",
      {"ids", "states", "drag", "start_days", "start_ns", "end_days", "end_ns", "step_ns", "frame", "threads"},
      [](std::vector<std::string> ids, std::vector<std::vector<double>> states, bool drag, std::int64_t start_days,
         std::int64_t start_ns, std::int64_t end_days, std::int64_t end_ns, std::int64_t step_ns, std::string frame,
         int threads) -> std::expected<std::vector<Outcome>, std::string> {
        if (ids.size() != states.size()) return std::unexpected("ids and states differ in length");
        auto target = reference_frame_from_name(frame);
        if (!target) return std::unexpected("unknown frame " + frame);
        BatchIntegrator batch(PerformancePriority::Speed, drag);
        for (std::size_t i = 0; i < ids.size(); ++i) {
          const std::vector<double>& s = states[i];
          if (s.size() != 5 && s.size() != 8) return std::unexpected("a state is [days, ns, x, y, z(, vx, vy, vz)]");
          Satellite satellite;
          satellite.id = ids[i];
          CartesianState state;
          state.epoch =
              ModifiedJulianDate(static_cast<std::int64_t>(s[0]), static_cast<std::int64_t>(s[1]), TimeSystem::UTC);
          state.position = {s[2], s[3], s[4]};
          if (s.size() == 8) state.velocity = CartesianVector{s[5], s[6], s[7]};
          satellite.cartesian_state = state;
          if (auto added = batch.add_satellite(satellite); !added) return std::unexpected(added.error());
        }
        // Captures by reference, which is sound because execute() below blocks until the call has
        // finished.
        auto run = [&] {
          // The device is pinned to the CPU so that the thread count is what varies between runs,
          // not an Auto choice.
          return batch.propagate_ephemeris(ModifiedJulianDate(start_days, start_ns, TimeSystem::UTC),
                                           ModifiedJulianDate(end_days, end_ns, TimeSystem::UTC), TimeSpan{0, step_ns},
                                           *target, DevicePreference::CPU);
        };
        // TBB work started inside execute() stays in this arena, which caps its concurrency at
        // `threads`. The calling thread takes one of the slots, so 1 means it works alone.
        tbb::task_arena arena(threads);
        auto results = arena.execute(run);
        std::vector<Outcome> out;
        for (auto& r : results) {
          if (!r.outcome) {
            out.emplace_back(r.satellite_id, r.outcome.error().to_string(), std::vector<std::vector<double>>{});
            continue;
          }
          std::vector<std::vector<double>> rows;
          for (const CartesianState& s : r.outcome->knots)
            rows.push_back({static_cast<double>(s.epoch.days()), static_cast<double>(s.epoch.nanoseconds()),
                            s.position.x, s.position.y, s.position.z, s.velocity->x, s.velocity->y, s.velocity->z});
          out.emplace_back(r.satellite_id, "", std::move(rows));
        }
        return out;
      },
      "Propagate a Speed-preset batch on the CPU inside a pool of `threads` workers: per satellite (id, "
      "error text or '', [days, ns, x, y, z, vx, vy, vz] per state).");
  // run_batch handles only C++ values and touches no Python objects, which is what allows it to
  // run with the GIL released.
  static PyMethodDef* run = function<&run_batch>(
      "batch_integrator_run",
      {"ids", "states", "props", "priority", "drag", "gravity_model", "analytic", "time_system", "window", "frame",
       "device"},
      "Run a batch: props per satellite [drag_area, cd, srp_area, cr, mass] (or none), the priority's preset with drag "
      "switched and the gravity model replaced unless '', the Sun and Moon from the analytic series when analytic is "
      "set, epochs in the time system, window [start_days, start_ns, end_days, end_ns, step_ns], device 'cpu', "
      "'gpu' or 'auto'. Returns the outcomes as batch_integrator_propagate gives them.",
      release_gil);
  static PyMethodDef* threshold = function(
      "integrator_gpu_threshold", {}, [] { return config::integrator_gpu_threshold(); },
      "The work size (satellites x samples) at which Auto prefers the GPU for batch integration.");
  static PyMethodDef* rotation = function(
      "force_model_earth_fixed_rotation", {"days", "nanoseconds", "time_system"},
      [](std::int64_t days, std::int64_t nanoseconds, std::string system_name) -> std::vector<double> {
        auto system = time_system_from_name(system_name);
        if (!system) return {};
        // A fresh stencil cache per call means no result depends on an epoch asked for earlier.
        eop::Finals1980StencilCache stencil;
        auto rotation = compute_earth_fixed_rotation(ModifiedJulianDate(days, nanoseconds, *system), stencil);
        if (!rotation) return {};
        const Eigen::Matrix3d& m = rotation->first;
        // Written out element by element because Eigen stores matrices column-major by default,
        // and copying its buffer would return the transpose. Element (r, c) lands at index 3r + c,
        // so m(1, 2) is at 5.
        return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2)};
      },
      "The force model's Earth-fixed rotation M (r_TEME = M r_fixed) of an epoch in the named time system, row-major; "
      "empty when it cannot be computed.");
  // Registration runs left to right and stops at the first failure, which is returned as false.
  return add_function(m, propagate) && add_function(m, run) && add_function(m, threshold) && add_function(m, rotation);
}

}  // namespace nv::py
