// Test-only entry points to the batch SGP4 driver, for the Python tests and benchmarks until a
// public entry point exists: element sets in, one (id, error kind, text, states) per satellite
// out, plus timing runs and the vector math kernels of each instruction set.
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <tbb/task_arena.h>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "parallel/pool.hpp"
#include "propagation/sgp4/sgp4_init.hpp"
#include "propagation/sgp4_batch/batch_sgp4.hpp"
#include "propagation/sgp4_batch/detail/kernel.hpp"
#include "test_hooks.hpp"

namespace nv::py {

// From testing_sgp4.cpp.
std::expected<sgp4::ClassicElements, std::string> classic_elements_from(std::int64_t days, std::int64_t nanoseconds,
                                                                        const std::vector<double>& e,
                                                                        int ephemeris_type);

namespace {

// Element sets as parallel lists: id, epoch days and nanoseconds (UTC), [inclination, node,
// eccentricity, argument of perigee, mean anomaly (rad), mean motion (rev/day), B*], type.
struct SetInput {
  // Entry i of each of the five lists describes satellite i, which is why inputs_from insists on
  // equal lengths before it reads any of them.
  std::vector<std::string> ids;
  std::vector<std::int64_t> days, ns;
  std::vector<std::vector<double>> elements;
  std::vector<int> types;
};
// (id, error kind name or "", display text, [days, nanoseconds, x, y, z, vx, vy, vz] per state)
using SatelliteOutput = std::tuple<std::string, std::string, std::string, std::vector<std::vector<double>>>;

// Gives the enumerator's spelling so that a Python test can compare plain strings. A kind without
// its own case comes out as "other", so a test can tell a new kind apart only once it has a case
// here.
std::string kind_name(PropagationErrorKind kind) {
  switch (kind) {
    case PropagationErrorKind::InvalidSGP4State:
      return "InvalidSGP4State";
    case PropagationErrorKind::SatelliteDecayed:
      return "SatelliteDecayed";
    case PropagationErrorKind::InvalidStepSize:
      return "InvalidStepSize";
    case PropagationErrorKind::GpuUnavailable:
      return "GpuUnavailable";
    case PropagationErrorKind::GpuUnsupportedSetting:
      return "GpuUnsupportedSetting";
    case PropagationErrorKind::MissingSatelliteState:
      return "MissingSatelliteState";
    default:
      return "other";
  }
}

// Each member points at its record in `records`, so the two vectors belong together. Moving an
// Inputs keeps the pointers good, because a moved vector hands over its buffer. A copy's members
// would still point at the original's records, and growing `records` after the members exist could
// leave them dangling.
struct Inputs {
  std::vector<sgp4::satrec> records;
  std::vector<sgp4::BatchSGP4Member> members;
};

// Turns the parallel lists into initialised records and the batch members that refer to them. The
// first set that fails ends the whole call with an error text, so failures here never show up as
// per-satellite results. Empty lists give empty Inputs.
std::expected<Inputs, std::string> inputs_from(const SetInput& sets) {
  Inputs in;
  std::size_t n = sets.ids.size();
  // The loops below index all five lists with one counter taken from `ids`, so a shorter list
  // would be read past its end without this check.
  if (sets.days.size() != n || sets.ns.size() != n || sets.elements.size() != n || sets.types.size() != n)
    return std::unexpected("the set lists differ in length");
  in.records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& id = sets.ids[i];
    std::int64_t days = sets.days[i], ns = sets.ns[i];
    auto el = classic_elements_from(days, ns, sets.elements[i], sets.types[i]);
    // This text is passed on as it comes, while a failure of sgp4_init below gets the satellite's
    // id in front.
    if (!el) return std::unexpected(el.error());
    auto rec = sgp4::sgp4_init(*el);
    if (!rec) return std::unexpected(id + ": " + rec.error().to_string());
    in.records.push_back(*rec);
  }
  // The addresses are taken in a second pass, once `records` has its final size. With three sets,
  // all three records are in place before the first pointer is formed, so no later push_back can
  // move them, with or without the reserve above.
  for (std::size_t i = 0; i < n; ++i)
    in.members.push_back({sets.ids[i], &in.records[i], ModifiedJulianDate(sets.days[i], sets.ns[i], TimeSystem::UTC)});
  // The local is moved into the returned value, not copied, and that keeps the member pointers
  // valid.
  return in;
}

// Puts the rejected name in the error text, so a misspelt frame in a test is reported as such.
std::expected<ReferenceFrame, std::string> frame_from(const std::string& name) {
  auto frame = reference_frame_from_name(name);
  if (!frame) return std::unexpected("unknown frame " + name);
  return *frame;
}

// The match is exact and case-sensitive: "CPU" is accepted, "cpu" is an error. There is no
// fallback device, so a test cannot run on another device than it named through a typing slip.
std::expected<DevicePreference, std::string> device_from(const std::string& name) {
  if (name == "CPU") return DevicePreference::CPU;
  if (name == "GPU") return DevicePreference::GPU;
  if (name == "Auto") return DevicePreference::Auto;
  return std::unexpected("unknown device " + name);
}

// Runs `body` with the pool reporting `threads` workers (0: the process pool as it is), so the
// chunking follows that count.
template <class Body>
auto with_threads(int threads, Body&& body) {
  // Zero and negative counts run the body directly in the caller's own arena.
  if (threads <= 0) return body();
  // Work started inside this arena sees `threads` as its concurrency, so a count of 4 makes
  // chunking that asks for the worker count plan for 4 whatever the size of the process pool.
  tbb::task_arena arena(threads);
  // execute returns only when the body has finished, so bodies may capture the caller's locals by
  // reference, and the body's result becomes the result of this call.
  return arena.execute(body);
}

}  // namespace

// Each definition sits in a static pointer, so it is built on the first call and reused by later
// ones. The lambdas capture nothing; what they need arrives as Python arguments.
bool fill_sgp4_batch(PyObject* m) {
  static PyMethodDef* propagate = function(
      "sgp4_batch_propagate",
      {"ids", "days", "ns", "elements", "types", "start_days", "start_ns", "end_days", "end_ns", "step_days", "step_ns",
       "device", "frame", "threads"},
      [](std::vector<std::string> ids, std::vector<std::int64_t> days, std::vector<std::int64_t> ns,
         std::vector<std::vector<double>> elements, std::vector<int> types, std::int64_t start_days,
         std::int64_t start_ns, std::int64_t end_days, std::int64_t end_ns, std::int64_t step_days,
         std::int64_t step_ns, std::string device, std::string frame,
         int threads) -> std::expected<std::vector<SatelliteOutput>, std::string> {
        // The lists are moved from here on, so the ids in the output come from the results and not
        // from the parameter.
        auto in = inputs_from({std::move(ids), std::move(days), std::move(ns), std::move(elements), std::move(types)});
        if (!in) return std::unexpected(in.error());
        // Element sets are checked before the frame and the frame before the device, so a call
        // with several mistakes reports the first in that order.
        auto f = frame_from(frame);
        if (!f) return std::unexpected(f.error());
        auto d = device_from(device);
        if (!d) return std::unexpected(d.error());
        // Both the building of the batch and its propagation run under the requested thread count.
        // `in` stays alive outside the lambda, so the records the members point at outlive the
        // batch.
        auto results = with_threads(threads, [&] {
          sgp4::BatchSGP4 batch = sgp4::BatchSGP4::create(in->members);
          return batch.propagate(ModifiedJulianDate(start_days, start_ns, TimeSystem::UTC),
                                 ModifiedJulianDate(end_days, end_ns, TimeSystem::UTC), TimeSpan{step_days, step_ns},
                                 *d, *f);
        });
        std::vector<SatelliteOutput> out;
        for (auto& r : results) {
          // A satellite that failed still gets an entry, with its error kind and text and no
          // states, and the loop goes on to the others.
          if (!r.outcome) {
            out.emplace_back(r.satellite_id, kind_name(r.outcome.error().kind), r.outcome.error().to_string(),
                             std::vector<std::vector<double>>{});
            continue;
          }
          std::vector<std::vector<double>> states;
          // Epoch parts go out as doubles to share one list with the coordinates. Nanoseconds
          // within a day reach at most 8.64e13, far below 2^53, so the conversion loses nothing.
          for (const CartesianState& s : r.outcome->knots)
            states.push_back({static_cast<double>(s.epoch.days()), static_cast<double>(s.epoch.nanoseconds()),
                              s.position.x, s.position.y, s.position.z, s.velocity->x, s.velocity->y, s.velocity->z});
          // The empty kind marks success, and kind_name never returns an empty string, so the two
          // outcomes cannot be confused.
          out.emplace_back(r.satellite_id, "", "", std::move(states));
        }
        return out;
      },
      "Build a batch from element sets and propagate it: per satellite (id, error kind or '', text, "
      "[days, ns, x, y, z, vx, vy, vz] per state).");
  static PyMethodDef* partition = function(
      "sgp4_batch_partition", {"ids", "days", "ns", "elements", "types"},
      [](std::vector<std::string> ids, std::vector<std::int64_t> days, std::vector<std::int64_t> ns,
         std::vector<std::vector<double>> elements,
         std::vector<int> types) -> std::expected<std::tuple<std::vector<std::size_t>, std::vector<std::size_t>,
                                                             std::size_t, std::vector<double>, std::vector<double>>,
                                                  std::string> {
        auto in = inputs_from({std::move(ids), std::move(days), std::move(ns), std::move(elements), std::move(types)});
        if (!in) return std::unexpected(in.error());
        sgp4::BatchSGP4 b = sgp4::BatchSGP4::create(in->members);
        // The xli column is returned twice, once directly and once through a slice from 0 to the
        // full count, so a test can compare the slice with its source.
        return std::tuple{b.near_earth_indices, b.deep_space_indices, b.deep_space_non_resonant, b.deep_space.xli,
                          b.deep_space.slice(0, b.deep_space.count).xli};
      },
      "(near-earth input positions, deep-space input positions, non-resonant count, deep-space xli, "
      "xli of the whole-range slice).");
  static PyMethodDef* time_batch = function(
      "sgp4_batch_time",
      {"ids", "days", "ns", "elements", "types", "start_days", "start_ns", "end_days", "end_ns", "step_days", "step_ns",
       "mode", "threads"},
      [](std::vector<std::string> ids, std::vector<std::int64_t> days, std::vector<std::int64_t> ns,
         std::vector<std::vector<double>> elements, std::vector<int> types, std::int64_t start_days,
         std::int64_t start_ns, std::int64_t end_days, std::int64_t end_ns, std::int64_t step_days,
         std::int64_t step_ns, std::string mode,
         int threads) -> std::expected<std::tuple<double, double>, std::string> {
        auto in = inputs_from({std::move(ids), std::move(days), std::move(ns), std::move(elements), std::move(types)});
        if (!in) return std::unexpected(in.error());
        // The mode is checked before any batch is built, so the `else` branch below can only mean
        // "propagate".
        if (mode != "kernel" && mode != "propagate") return std::unexpected("mode is kernel or propagate");
        ModifiedJulianDate start(start_days, start_ns, TimeSystem::UTC), end(end_days, end_ns, TimeSystem::UTC);
        TimeSpan step{step_days, step_ns};
        return with_threads(threads, [&] {
          // The batch is built before the clock starts, so set-up cost stays out of the measured
          // time.
          sgp4::BatchSGP4 batch = sgp4::BatchSGP4::create(in->members);
          auto t0 = std::chrono::steady_clock::now();
          // The value is returned with the time, which gives the computed results a use and lets a
          // benchmark check that two runs did the same work.
          double check = 0.0;
          if (mode == "kernel") {
            check = sgp4::sgp4_batch_kernel_checksum(batch, start, end, step);
          } else {
            // Device and frame are fixed, so timings of different runs compare the same path.
            auto results = batch.propagate(start, end, step, DevicePreference::CPU, ReferenceFrame::TEME);
            // Only satellites that succeeded count. Two satellites with 1441 states each and one
            // that failed give 2882.
            for (const auto& r : results)
              if (r.outcome) check += static_cast<double>(r.outcome->knots.size());
          }
          // `results` has already gone out of scope here, so in "propagate" mode the time includes
          // counting the states and freeing the ephemerides.
          std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - t0;
          return std::make_tuple(elapsed.count(), check);
        });
      },
      "Seconds spent propagating a batch (mode 'kernel': positions into a checksum; 'propagate': the "
      "whole call with ephemerides, checksum = states kept), and the checksum.");
  static PyMethodDef* force = function(
      "sgp4_batch_force_kernel", {"name"},
      [](std::string name) { return testing::force_sgp4_kernel_for_testing(name); },
      "Force the batch kernel 'baseline', 'avx2' or 'avx512' ('' restores the run-time choice); False "
      "when the processor lacks it.");
  // The kernel is looked up on each call, not remembered, so a test can force a kernel and then
  // ask which one is active.
  static PyMethodDef* kernel_name = function(
      "sgp4_batch_kernel_name", {}, [] { return std::string(sgp4::detail::kernel_best().name); },
      "The batch kernel in use.");
  static PyMethodDef* vector_math = function(
      "sgp4_batch_vector_math", {"y", "x"},
      [](std::vector<double> y, std::vector<double> x)
          -> std::expected<std::tuple<std::vector<double>, std::vector<double>, std::vector<double>>, std::string> {
        // The kernels get a single length for all arrays, so a shorter y would be read past its
        // end.
        if (y.size() != x.size()) return std::unexpected("y and x differ in length");
        // One reference serves both calls below, so the sines, cosines and arctangents of one
        // result come from the same kernel.
        const auto& k = sgp4::detail::kernel_best();
        // The kernels write through raw pointers and cannot grow a vector, so the outputs get
        // their full size first.
        std::vector<double> s(x.size()), c(x.size()), a(x.size());
        k.sincos(x.data(), s.data(), c.data(), x.size());
        k.atan2(y.data(), x.data(), a.data(), x.size());
        return std::tuple{s, c, a};
      },
      "(sin x, cos x, atan2(y, x)) by the vector kernels of the batch kernel in use.");
  static PyMethodDef* build_pool = function(
      "sgp4_batch_build_pool", {"threads"},
      [](std::int64_t threads) -> std::expected<void, std::string> {
        // The parameter is signed so that a negative count can be refused here. Cast to size_t, -1
        // would become the largest possible count.
        if (threads < 0) return std::unexpected("threads must not be negative");
        auto built = parallel::build_global_pool(static_cast<std::size_t>(threads));
        if (!built) return std::unexpected(built.error().message());
        return {};
      },
      "Build this module's pool with `threads` workers (before any parallel work), for measurements.");
  // The chain stops at the first registration that fails and returns false, so the functions after
  // it are not added.
  return add_function(m, build_pool) && add_function(m, propagate) && add_function(m, partition) &&
         add_function(m, time_batch) && add_function(m, force) && add_function(m, kernel_name) &&
         add_function(m, vector_math);
}

}  // namespace nv::py
