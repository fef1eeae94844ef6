// Test-only entry point to the batch driver of the extended theory: element sets as TLE lines
// in, one (id, error kind, text, states) per satellite out, plus the single-set states to
// compare with.
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "propagation/xp_batch/batch_xp.hpp"

namespace nv::py {
namespace {

// (id, error kind tag or -1, display text, [days, nanoseconds, x, y, z, vx, vy, vz] per state)
using SatelliteOutput = std::tuple<std::string, int, std::string, std::vector<std::vector<double>>>;

// Flattens a state into the eight numbers both entry points return, so batch rows and single-set
// rows can be compared element by element. A state without a velocity gets a default-built vector
// and keeps the row at eight values.
std::vector<double> row_of(const CartesianState& s) {
  const CartesianVector v = s.velocity.value_or(CartesianVector{});
  return {
      double(s.epoch.days()), double(s.epoch.nanoseconds()), s.position.x, s.position.y, s.position.z, v.x, v.y, v.z};
}

// Propagator i comes from set i. The first set that fails ends the call with its text, and the
// propagators built so far are dropped.
std::expected<std::vector<SGP4>, std::string> propagators_from(const std::vector<std::vector<std::string>>& sets) {
  std::vector<SGP4> out;
  for (const auto& lines : sets) {
    // Checked before lines[0] and lines[1] are read; a set that includes a name line is refused as
    // well.
    if (lines.size() != 2) return std::unexpected("each set needs two lines");
    auto tle = TLE::parse_entry(std::nullopt, lines[0], lines[1]);
    if (!tle) return std::unexpected(tle.error().message());
    auto p = SGP4::from_tle(*tle);
    if (!p) return std::unexpected(p.error().to_string());
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

bool fill_xp_batch(PyObject* m) {
  static PyMethodDef* propagate = function(
      "xp_batch_propagate",
      {"ids", "sets", "start_days", "start_ns", "end_days", "end_ns", "step_days", "step_ns", "frame", "device",
       "schedule", "threads"},
      [](std::vector<std::string> ids, std::vector<std::vector<std::string>> sets, std::int64_t start_days,
         std::int64_t start_ns, std::int64_t end_days, std::int64_t end_ns, std::int64_t step_days,
         std::int64_t step_ns, std::string frame, std::string device, std::string schedule,
         std::int64_t threads) -> std::expected<std::vector<SatelliteOutput>, std::string> {
        auto props = propagators_from(sets);
        if (!props) return std::unexpected(props.error());
        // The pairing loop below runs over `ids` and indexes the propagators with the same
        // counter, so a longer id list would read past their end.
        if (ids.size() != props->size()) return std::unexpected("ids and sets differ in length");
        auto f = reference_frame_from_name(frame);
        if (!f) return std::unexpected("unknown frame " + frame);
        // Names are lower case here, and an unmatched one means the CPU: "gpu" selects the GPU,
        // while "GPU" runs on the CPU without an error. An unknown frame, in contrast, ends the
        // call.
        DevicePreference d = device == "gpu"    ? DevicePreference::GPU
                             : device == "auto" ? DevicePreference::Auto
                                                : DevicePreference::CPU;
        // As with the device, an unmatched name is no error and selects the automatic schedule.
        xp::XPSchedule s = schedule == "per_satellite"    ? xp::XPSchedule::PerSatellite
                           : schedule == "epoch_parallel" ? xp::XPSchedule::EpochParallel
                                                          : xp::XPSchedule::Auto;
        std::vector<std::pair<std::string, const SGP4*>> pairs;
        // The pairs hold pointers into `props`, which must neither grow nor be destroyed while the
        // batch is in use.
        for (std::size_t i = 0; i < ids.size(); ++i) pairs.emplace_back(ids[i], &(*props)[i]);
        xp::BatchXP batch = xp::BatchXP::create(pairs);
        // The thread count goes to the driver as an argument; no arena is set up around the call
        // here.
        auto results = batch.propagate(ModifiedJulianDate(start_days, start_ns, TimeSystem::UTC),
                                       ModifiedJulianDate(end_days, end_ns, TimeSystem::UTC),
                                       TimeSpan{step_days, step_ns}, *f, d, s, static_cast<std::size_t>(threads));
        std::vector<SatelliteOutput> out;
        for (auto& r : results) {
          if (!r.outcome) {
            // The kind goes out as its integer value, and -1 stands for success. A satellite that
            // failed keeps its place in the output with an empty state list.
            out.emplace_back(r.satellite_id, int(r.outcome.error().kind), r.outcome.error().to_string(),
                             std::vector<std::vector<double>>{});
            continue;
          }
          std::vector<std::vector<double>> rows;
          for (const CartesianState& st : r.outcome->knots) rows.push_back(row_of(st));
          out.emplace_back(r.satellite_id, -1, "", std::move(rows));
        }
        return out;
      },
      "Run the batch driver of the extended theory.");
  static PyMethodDef* single = function(
      "xp_single_states", {"line1", "line2", "epochs"},
      [](std::string l1, std::string l2, std::vector<std::vector<std::int64_t>> epochs)
          -> std::expected<std::vector<std::vector<double>>, std::string> {
        // A single set of two lines, so the same parsing and construction serve the batch and the
        // reference states.
        auto props = propagators_from({{l1, l2}});
        if (!props) return std::unexpected(props.error());
        std::vector<std::vector<double>> rows;
        for (const auto& e : epochs) {
          // One propagator answers all epochs, so whatever it keeps from one query is there for
          // the next. `at` throws when an epoch has fewer than two numbers; further ones are
          // ignored.
          auto st = (*props)[0].state_at_epoch(ModifiedJulianDate(e.at(0), e.at(1), TimeSystem::UTC));
          // One epoch that fails discards the rows already collected, so a result has exactly one
          // row per epoch.
          if (!st) return std::unexpected(st.error().to_string());
          rows.push_back(row_of(*st));
        }
        return rows;
      },
      "TEME states of one fresh propagator at UTC (days, nanoseconds) epochs, in the order given.");
  return add_function(m, propagate) && add_function(m, single);
}

}  // namespace nv::py
