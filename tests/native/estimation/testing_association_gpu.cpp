// Collection association on the device from plain vectors: one kernel run on packed records (so
// the Python tests can grade the same pairs with numpy), and whole batches of collections against
// members flying on cached TEME arcs, on the CPU, the GPU or Auto, as text lines the tests compare.
#include <array>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "bodies/constellation/constellation.hpp"
#include "estimation/association/association_gpu.hpp"
#include "estimation/association/epoch_groups.hpp"
#include "gpu/association/association_kernel.hpp"
#include "test_hooks.hpp"

namespace nv::py {
namespace {

const ModifiedJulianDate EPOCH(60000, 0, TimeSystem::UTC);

// (observation, satellite, confidence code, score), sorted; or the failure's kind and text.
using Candidates = std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, double>>;
using KernelRun = std::tuple<Candidates, std::string>;

// Turns the seconds used in the test data into an epoch: 0 is EPOCH itself and 60 is one minute
// later.
ModifiedJulianDate at_seconds(double seconds) { return EPOCH + TimeSpan::from_seconds(seconds); }

// The first component alone marks a missing vector; NaN in the second or third is passed on as a
// value. The caller must make sure that at + 2 is inside the list.
std::optional<CartesianVector> vector_at(const std::vector<double>& v, std::size_t at) {
  if (std::isnan(v[at])) return std::nullopt;
  return CartesianVector{v[at], v[at + 1], v[at + 2]};
}

// NaN stands for a value that was not measured, because a plain list of doubles has no empty
// entry. Zero is an ordinary measurement.
std::optional<double> value_at(const std::vector<double>& v, std::size_t at) {
  if (std::isnan(v[at])) return std::nullopt;
  return v[at];
}

// Layout of one observation: epoch [s after MJD 60000 UTC], observer position and velocity (a NaN
// first component: none), RA, Dec, range, range rate, RA rate, Dec rate (NaN: not measured), second
// sensor position and velocity (NaN: no signal payload, no velocity), TDOA, FDOA, carrier.
std::expected<Observation, Error> observation_of(const std::string& id, const std::vector<double>& v) {
  // The reads below use unchecked indexing up to v[21], so this test must come before them.
  if (v.size() != 22) return std::unexpected(Error::invalid_argument("an observation has 22 values"));
  const ModifiedJulianDate epoch = at_seconds(v[0]);
  TopocentricElements e;
  // Absent measurements stay empty in the elements, so one layout serves for angles alone as well
  // as for range and rate data.
  e.right_ascension = value_at(v, 7);
  e.declination = value_at(v, 8);
  e.range = value_at(v, 9);
  e.range_rate = value_at(v, 10);
  e.right_ascension_rate = value_at(v, 11);
  e.declination_rate = value_at(v, 12);
  const CartesianState observer{epoch, *vector_at(v, 1), vector_at(v, 4), std::nullopt, ReferenceFrame::TEME};
  Observation o = Observation::create(Sensor{}, TopocentricState(e, observer, epoch, ReferenceFrame::TEME));
  o.id = id;
  // Light time is switched off, so the measurements are taken as geometry at the epoch of the
  // observation.
  o.light_time_correction = false;
  // The second sensor's position decides whether there is a signal payload. If v[13] is NaN, the
  // values from v[14] to v[21] are not looked at.
  if (auto second = vector_at(v, 13)) {
    // Both sensor states carry the epoch of the observation. The last three values may be missing
    // one by one, so a payload can have a time difference without a frequency difference.
    SignalMeasurement signal{{epoch, *second, vector_at(v, 16), std::nullopt, ReferenceFrame::TEME},
                             value_at(v, 19),
                             value_at(v, 20),
                             value_at(v, 21)};
    o.signal_measurement = std::move(signal);
  }
  return o;
}

// The dash holds the place of a missing value, so later fields do not shift in the line. A number
// is printed with the shortest text that reads back to the same double, so equal text means equal
// values and not just close ones.
std::string optional_text(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "-"; }

// "observation>satellite:confidence range cross_line_of_sight range_rate ..." per association,
// then "orphan id" and "moving id" lines.
std::vector<std::string> summary(const CollectionAssociationReport& r) {
  std::vector<std::string> out;
  for (const auto& a : r.associations) {
    const ObservationResidual& x = a.residual;
    // Seven residuals follow the confidence in a fixed order. With a range of 1.5 and a
    // cross-line-of-sight value of 0.02 alone, they read "1.5 0.02 - - - - -".
    out.push_back(fmt::format("{}>{}:{} {} {} {} {} {} {} {}", a.observation_id, a.satellite_id,
                              enum_text(a.confidence), optional_text(x.range), optional_text(x.cross_line_of_sight),
                              optional_text(x.range_rate), optional_text(x.right_ascension_rate),
                              optional_text(x.declination_rate), optional_text(x.tdoa), optional_text(x.fdoa)));
  }
  for (const auto& o : r.orphan_observations) out.push_back("orphan " + o.id);
  for (const auto& s : r.moving_satellite_ids) out.push_back("moving " + s);
  return out;
}

// A name other than "gpu" or "auto" selects the CPU, misspelled ones included. The name
// "gpu-direct" is dealt with by the caller and does not get this far.
DevicePreference device_named(const std::string& name) {
  return name == "gpu" ? DevicePreference::GPU : name == "auto" ? DevicePreference::Auto : DevicePreference::CPU;
}

}  // namespace

bool fill_association_gpu(PyObject* m) {
  // The arguments are already converted to C++ values, and the body must not touch Python objects
  // because it runs with the interpreter lock released.
  static PyMethodDef* kernel = function(
      "assoc_kernel",
      {"meta", "observation_data", "collection_data", "state_data", "state_valid", "thresholds", "n_sats"},
      [](std::vector<std::array<std::uint32_t, 4>> meta, std::vector<double> observation_data,
         std::vector<double> collection_data, std::vector<double> state_data, std::vector<std::uint32_t> state_valid,
         std::array<double, 12> thresholds, std::uint32_t n_sats) -> KernelRun {
        // Without a device the run ends here with the prefix "not taken: " and no candidates, so a
        // test can tell a missing device from an empty result.
        auto context = gpu::device_for_path(false);
        if (!context) return KernelRun{Candidates{}, "not taken: " + context.error().message};
        const gpu::AssociationKernelInput input{meta,        observation_data, collection_data, state_data,
                                                state_valid, thresholds,       n_sats};
        auto run = gpu::gpu_association_score(**context, input);
        if (!run) {
          // A device error gets its own prefix, and any other kind of failure counts as not taken.
          // Tests can thus skip the second case and still fail on the first.
          const bool taken = run.error().kind == gpu::DeviceFailure::Kind::DeviceError;
          return KernelRun{Candidates{}, (taken ? "device error: " : "not taken: ") + run.error().message};
        }
        KernelRun out;
        // The text half of the result stays empty on success, which is how the caller tells a run
        // without candidates from a failed one.
        for (const auto& r : *run) std::get<0>(out).emplace_back(r.observation, r.satellite, r.confidence, r.score);
        // Tuples are compared field by field, so the order is by observation, then satellite,
        // confidence and score: (0, 2) comes before (1, 0). This makes the result independent of
        // the order in which the kernel wrote its records.
        std::ranges::sort(std::get<0>(out));
        return out;
      },
      "Candidates of one association kernel run on packed records, sorted, with '' or the failure.", release_gil);
  static PyMethodDef* reports = function(
      "assoc_reports", {"device", "member_ids", "member_knots", "observation_ids", "observations"},
      [](std::string device, std::vector<std::string> member_ids, std::vector<std::vector<std::vector<double>>> knots,
         std::vector<std::vector<std::string>> observation_ids, std::vector<std::vector<std::vector<double>>> values)
          -> std::expected<std::vector<std::vector<std::string>>, Error> {
        Constellation constellation = Constellation::create("associated");
        // Members are paired with their knots by position, and entries beyond the shorter list are
        // dropped.
        for (std::size_t k = 0; k < member_ids.size() && k < knots.size(); ++k) {
          std::vector<CartesianState> states;
          for (const auto& row : knots[k]) {
            // Guards the unchecked reads up to row[6]. One knot of the wrong length ends the whole
            // call with an error.
            if (row.size() != 7) return std::unexpected(Error::invalid_argument("a knot has 7 values"));
            states.push_back({at_seconds(row[0]), CartesianVector{row[1], row[2], row[3]},
                              CartesianVector{row[4], row[5], row[6]}, std::nullopt, ReferenceFrame::TEME});
          }
          Satellite satellite;
          satellite.id = member_ids[k];
          // If no arc can be built from the knots, the error is dropped and the member is still
          // added, without an ephemeris. The association then has to deal with a member that has
          // no cached arc.
          if (auto arc = Ephemeris::from_states_placeholder_norad(member_ids[k], std::move(states)))
            satellite.ephemeris = SharedEphemeris(std::move(*arc));
          constellation.add_satellite(member_ids[k], std::move(satellite));
        }
        std::vector<ObservationCollection> collections;
        // The outer index picks a collection and the inner one an observation in it. Both loops
        // stop at the shorter of their two lists.
        for (std::size_t c = 0; c < observation_ids.size() && c < values.size(); ++c) {
          std::vector<Observation> observations;
          for (std::size_t i = 0; i < observation_ids[c].size() && i < values[c].size(); ++i) {
            auto o = observation_of(observation_ids[c][i], values[c][i]);
            // A single malformed observation fails the whole batch, so reports are not produced
            // for a part of the input.
            if (!o) return std::unexpected(o.error());
            observations.push_back(std::move(*o));
          }
          auto collection = ObservationCollection::create(std::move(observations));
          if (!collection) return std::unexpected(collection.error());
          collections.push_back(std::move(*collection));
        }
        // Starts out as an empty list of reports and is overwritten in both branches below.
        std::expected<std::vector<CollectionAssociationReport>, Error> reports;
        if (device == "gpu-direct") {
          // The device path alone, without the entry's cache check in front of it.
          auto direct = associate_collections_gpu(constellation, collections);
          // This test has to come before the general one, since both see a failed result. A path
          // that was not taken is reported with the fixed unavailable message, while a real
          // failure keeps its own error.
          if (!direct && direct.error().not_taken)
            return std::unexpected(Error::invalid_argument(std::string(GPU_ASSOCIATION_UNAVAILABLE)));
          if (!direct) return std::unexpected(direct.error().error);
          reports = std::move(*direct);
        } else {
          // The ordinary entry, where the preference picks the CPU, the GPU or Auto.
          reports = constellation_association_reports(constellation, collections, device_named(device));
        }
        if (!reports) return std::unexpected(reports.error());
        std::vector<std::vector<std::string>> out;
        // One list of lines per report, in the order the reports were returned.
        for (const auto& r : *reports) out.push_back(summary(r));
        return out;
      },
      "Association reports of collections of observations (ids, 22 values each) against members on cached TEME "
      "arcs (knots of seconds after MJD 60000 UTC, position, velocity), as text lines per report; device 'cpu', "
      "'gpu', 'auto', or 'gpu-direct' for the device path without the cache check.",
      release_gil);
  // Later runs start from the capacity set here, so a test that changes it should put back 0 when
  // it is done.
  static PyMethodDef* capacity = function(
      "assoc_initial_max_results", {"records"},
      [](std::uint64_t records) { testing::set_association_initial_max_results_for_testing(records); },
      "The candidate capacity association runs start from (0 restores the standard one).");
  // Takes no arguments and runs no association, so tests can ask it first and skip the device
  // cases where it is false.
  static PyMethodDef* available = function(
      "assoc_gpu_available", {}, []() -> bool { return gpu_association_available(); },
      "Whether the device path of association can run in this process.");
  // Registration stops at the first failure, and that failure becomes the function's result.
  return add_function(m, kernel) && add_function(m, reports) && add_function(m, capacity) && add_function(m, available);
}

}  // namespace nv::py
