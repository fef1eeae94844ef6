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

namespace nv::py {
namespace {

// (id, error text or "", [days, nanoseconds, x, y, z, vx, vy, vz] per state)
using Outcome = std::tuple<std::string, std::string, std::vector<std::vector<double>>>;

}  // namespace

bool fill_batch_integrator(PyObject* m) {
  static PyMethodDef* propagate = function(
      "batch_integrator_propagate",
      {"ids", "states", "drag", "start_days", "start_ns", "end_days", "end_ns", "step_ns", "frame", "threads"},
      [](std::vector<std::string> ids, std::vector<std::vector<double>> states, bool drag, std::int64_t start_days,
         std::int64_t start_ns, std::int64_t end_days, std::int64_t end_ns, std::int64_t step_ns, std::string frame,
         int threads) -> std::expected<std::vector<Outcome>, std::string> {
        // The loop below walks `ids` and reads `states` at the same index, so the lengths have to
        // agree first.
        if (ids.size() != states.size()) return std::unexpected("ids and states differ in length");
        auto target = reference_frame_from_name(frame);
        if (!target) return std::unexpected("unknown frame " + frame);
        BatchIntegrator batch(PerformancePriority::Speed, drag);
        // A malformed state or a refused satellite ends the whole call here, whereas a failure
        // during propagation is reported for its satellite alone.
        for (std::size_t i = 0; i < ids.size(); ++i) {
          const std::vector<double>& s = states[i];
          if (s.size() != 5 && s.size() != 8) return std::unexpected("a state is [days, ns, x, y, z(, vx, vy, vz)]");
          Satellite satellite;
          satellite.id = ids[i];
          // No frame is assigned, so the state keeps the default of CartesianState; the `frame`
          // argument applies to the output only.
          CartesianState state;
          // Days and nanoseconds arrive as doubles and are cut to integers. A day has 8.64e13
          // nanoseconds, far below 2^53 (about 9.0e15), so whole nanoseconds come through exactly.
          state.epoch =
              ModifiedJulianDate(static_cast<std::int64_t>(s[0]), static_cast<std::int64_t>(s[1]), TimeSystem::UTC);
          state.position = {s[2], s[3], s[4]};
          // A row of five values leaves the velocity unset, which lets a test offer a state that
          // has only a position.
          if (s.size() == 8) state.velocity = CartesianVector{s[5], s[6], s[7]};
          satellite.cartesian_state = state;
          if (auto added = batch.add_satellite(satellite); !added) return std::unexpected(added.error());
        }
        auto run = [&] {
          return batch.propagate_ephemeris(ModifiedJulianDate(start_days, start_ns, TimeSystem::UTC),
                                           ModifiedJulianDate(end_days, end_ns, TimeSystem::UTC), TimeSpan{0, step_ns},
                                           *target, DevicePreference::CPU);
        };
        // Parallel TBB work started inside `run` stays within this arena, whose limit counts the
        // calling thread too: with 1, no worker joins it. `execute` returns after `run` has
        // finished, so the captures by reference remain valid.
        tbb::task_arena arena(threads);
        auto results = arena.execute(run);
        std::vector<Outcome> out;
        for (auto& r : results) {
          // A failed satellite still gets an entry, with its error text and no rows, so the other
          // results are kept and the output has one entry per result.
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
  return add_function(m, propagate);
}

}  // namespace nv::py
