// Test-only entry points to the classic SGP4/SDP4 step, for the Python tests and benchmarks that
// compare it with an independent implementation before the public propagator class exists.
#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "propagation/sgp4/sgp4_init.hpp"
#include "propagation/sgp4/sgp4_step.hpp"

namespace nv::py {

// elements: inclination, node, eccentricity, argument of perigee, mean anomaly (rad), mean
// motion (rev/day), B* (per Earth radius).
std::expected<sgp4::ClassicElements, std::string> classic_elements_from(std::int64_t days, std::int64_t nanoseconds,
                                                                        const std::vector<double>& e,
                                                                        int ephemeris_type) {
  // The exact count is checked first, which keeps the plain indexing below in range.
  if (e.size() != 7) return std::unexpected("elements needs 7 values");
  sgp4::ClassicElements el;
  el.epoch = ModifiedJulianDate(days, nanoseconds, TimeSystem::UTC);
  el.inclination_rad = e[0];
  el.raan_rad = e[1];
  el.eccentricity = e[2];
  el.arg_perigee_rad = e[3];
  el.mean_anomaly_rad = e[4];
  el.mean_motion_rev_per_day = e[5];
  el.b_star = e[6];
  // The cast keeps the low eight bits, so 256 would arrive as type 0.
  el.ephemeris_type = static_cast<std::uint8_t>(ephemeris_type);
  return el;
}

namespace {

using sgp4::ClassicElements;

// (kind, message, error code); an empty kind is success.
using StepResult = std::tuple<std::string, std::string, int, std::array<double, 6>>;

// Only the kinds named here can be told apart from Python; the rest come back as "other".
std::string kind_name(PropagationErrorKind kind) {
  switch (kind) {
    case PropagationErrorKind::InvalidSGP4State:
      return "InvalidSGP4State";
    case PropagationErrorKind::SatelliteDecayed:
      return "SatelliteDecayed";
    case PropagationErrorKind::UnsupportedTLEEphemerisType:
      return "UnsupportedTLEEphemerisType";
    default:
      return "other";
  }
}

// The record's numeric error code is passed in beside the result, because the result type does not
// carry it. On failure the six state values are zeros.
StepResult step_result(const std::expected<sgp4::StateKmKms, PropagationError>& r, int code) {
  if (r) return {"", "", code, *r};
  return {kind_name(r.error().kind), r.error().to_string(), code, {}};
}

// Flattens the record to doubles so that one map type holds everything. The character flags become
// 1.0 or 0.0: method_deep is 1 when method is 'd', and init_done is 1 when init is 'n'.
std::map<std::string, double> record_fields(const sgp4::satrec& s) {
  return {{"t", s.t},
          {"error", s.error},
          {"am", s.am},
          {"em", s.em},
          {"inclm", s.inclm},
          {"nodem", s.nodem},
          {"argpm", s.argpm},
          {"mm", s.mm},
          {"nm", s.nm},
          {"atime", s.atime},
          {"xli", s.xli},
          {"xni", s.xni},
          {"irez", s.irez},
          {"isimp", s.isimp},
          {"method_deep", s.method == 'd' ? 1.0 : 0.0},
          {"init_done", s.init == 'n' ? 1.0 : 0.0},
          {"no_unkozai", s.no_unkozai},
          {"gsto", s.gsto},
          {"con41", s.con41},
          {"aycof", s.aycof},
          {"xlcof", s.xlcof}};
}

}  // namespace

bool fill_sgp4(PyObject* m) {
  static PyMethodDef* propagate = function(
      "sgp4_propagate", {"days", "nanoseconds", "elements", "ephemeris_type", "minutes"},
      [](std::int64_t days, std::int64_t nanoseconds, std::vector<double> elements, int ephemeris_type,
         std::vector<double> minutes)
          -> std::expected<std::tuple<StepResult, std::vector<StepResult>, std::map<std::string, double>>,
                           std::string> {
        // A wrong element count is a misuse of the call and leaves through the outer error string,
        // whereas SGP4 failures are returned as data inside the tuple.
        auto el = classic_elements_from(days, nanoseconds, elements, ephemeris_type);
        if (!el) return std::unexpected(el.error());
        auto rec = sgp4::sgp4_init(*el);
        // A failed initialisation leaves no record to read, so the code is given as 0 and the step
        // list and field map are empty.
        if (!rec)
          return std::tuple{step_result(std::unexpected(rec.error()), 0), std::vector<StepResult>{},
                            std::map<std::string, double>{}};
        std::vector<StepResult> out;
        // All steps share one record, which each call updates. For resonant deep-space orbits
        // atime, xli and xni carry over between calls, so the order of minutes can affect the
        // fields returned at the end.
        for (double t : minutes) {
          auto r = sgp4::sgp4_propagate_minutes(*rec, t);
          // The error code is read straight after its own step, before the next one can overwrite
          // it. A failed step does not end the loop, so there is one result for each entry in
          // minutes.
          out.push_back(step_result(r, rec->error));
        }
        // The default StepResult has an empty kind, which means that initialisation succeeded.
        // With no minutes, the fields are those left by initialisation.
        return std::tuple{StepResult{}, std::move(out), record_fields(*rec)};
      },
      "Initialise a classic record and step it through minutes in order: (init result, step results, "
      "record fields after the last step).");
  static PyMethodDef* solve_kepler = function(
      "sgp4_solve_kepler", {"u", "axnl", "aynl"},
      [](double u, double axnl, double aynl) {
        auto k = sgp4::sgp4_solve_kepler(u, axnl, aynl);
        return std::make_tuple(k.eccentric_anomaly, k.sin_e, k.cos_e);
      },
      "(E, sin E, cos E).");
  static PyMethodDef* time_native = function(
      "sgp4_time_native", {"days", "nanoseconds", "elements", "ephemeris_type", "minutes"},
      [](std::int64_t days, std::int64_t nanoseconds, std::vector<double> elements, int ephemeris_type,
         std::vector<double> minutes) -> std::expected<std::tuple<double, double>, std::string> {
        auto el = classic_elements_from(days, nanoseconds, elements, ephemeris_type);
        if (!el) return std::unexpected(el.error());
        // Initialisation happens before the clock starts, so its cost is not in the reported time.
        auto rec = sgp4::sgp4_init(*el);
        if (!rec) return std::unexpected(rec.error().to_string());
        // Summing x makes the result depend on the steps, so their work stays observable, and
        // gives a number to compare with another implementation.
        double checksum = 0;
        // steady_clock is monotonic, so adjustments to the system time cannot distort the
        // interval. Argument conversion from Python is already over here.
        auto start = std::chrono::steady_clock::now();
        for (double t : minutes) {
          auto r = sgp4::sgp4_propagate_minutes(*rec, t);
          // A failed step adds nothing to the checksum, but its time still counts.
          if (r) checksum += (*r)[0];
        }
        // A duration of double with the default period counts seconds, fractions included.
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        return std::make_tuple(elapsed.count(), checksum);
      },
      "Seconds spent stepping one record through minutes, and a checksum of the x positions.");
  // Registration stops at the first failure and returns false, leaving the later functions out of
  // the module.
  return add_function(m, propagate) && add_function(m, solve_kepler) && add_function(m, time_native);
}

}  // namespace nv::py
