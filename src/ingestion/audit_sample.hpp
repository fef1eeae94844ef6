// Audit samples: every usable external observation scored against the element set of the
// satellite it names, and the reducers that turn one sensor's window of samples into robust
// per-field statistics.
//
// One run builds one satellite per distinct satellite id, caches each named by an observation over
// the stretch of the run's 60 s TEME grid its observations need (so every residual afterwards
// reads the cache), and
// evaluates the observations grouped per satellite. A satellite that cannot be built or cached,
// and an observation whose residual fails, are logged at DEBUG and left out; the summaries say
// how many. Results come in input order (element sets) and byte order of satellite ids (groups),
// whatever the thread count.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"
#include "estimation/observation/observation.hpp"
#include "estimation/observation/observation_residual.hpp"
#include "ingestion/velda_elset.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

inline constexpr std::string_view AUDIT_SAMPLE_LOG_TARGET = "norvane::schemas::audit_sample";

struct AuditSample {
  std::optional<double> ingest_delay;           // s
  std::optional<ObservationResidual> residual;  // absent exactly when uncorrelated
  std::string sensor_id;
  std::optional<std::string> satellite_id;  // absent for uncorrelated samples
  ModifiedJulianDate epoch;                 // as stored
};

struct AuditFieldStats {
  std::string_view name;       // key stem: "range", "tdoa", ...
  std::optional<double> bias;  // the pool's median, signed
  std::optional<double> mad;   // median absolute deviation, unscaled
};

struct SensorAuditStats {
  std::vector<AuditFieldStats> fields;           // the reducer's order
  std::optional<ModifiedJulianDate> last_epoch;  // filled by the statistics step
  std::uint64_t uncorrelated_count = 0;
  std::uint64_t correlated_count = 0;
  std::uint64_t observed_satellite_count = 0;
};

// The earliest and latest epochs of a run, compared as stored (days, nanoseconds, time system).
using AuditWindow = std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>>;
AuditWindow audit_window(std::initializer_list<std::span<const Observation>> observation_lists);

// The earliest and latest epochs of the observations naming each satellite id, compared as
// stored.
using AuditSpans = std::map<std::string, std::pair<ModifiedJulianDate, ModifiedJulianDate>>;
AuditSpans audit_spans(std::initializer_list<std::span<const Observation>> observation_lists);

// Satellite id (byte order) to its satellite, cached over what its observations need.
using AuditSatelliteCache = std::map<std::string, Satellite>;

// One satellite per distinct satellite id (the first element set of an id wins), built in
// parallel. When the window has a positive length, a satellite some observation names is cached
// over its observations' span, widened by one grid step on either side and laid on the window's
// 60 s grid (knots at window start + k step, and the window end), so that every lookup reads the
// same knots as a cache of the whole window would; a satellite no observation names is not
// cached. Fails only before building anything, when those caches would pass the bounds on cached
// states (a mistyped epoch a century away), with the refusal text, or when a stop is requested.
std::expected<AuditSatelliteCache, Error> build_audit_satellite_cache(std::vector<VeldaElset> elsets,
                                                                      const AuditWindow& window,
                                                                      const AuditSpans& spans);

// The samples of `observations` (with `ingest_delays`, one per observation): correlated ones
// first, satellite ids ascending and observation order within one id, then the uncorrelated
// ones in observation order. Fails only when a stop is requested.
std::expected<std::vector<AuditSample>, Error> evaluate_audit_samples(const AuditSatelliteCache& cache,
                                                                      std::vector<Observation> observations,
                                                                      std::vector<std::optional<double>> ingest_delays);

// The window, the satellite cache and the evaluation of one observation family.
std::expected<std::vector<AuditSample>, Error> collect_audit_samples(std::vector<VeldaElset> elsets,
                                                                     std::vector<Observation> observations,
                                                                     std::vector<std::optional<double>> ingest_delays);

// (median, median absolute deviation) of the finite values; both absent when none is finite.
std::pair<std::optional<double>, std::optional<double>> pool_statistics(std::vector<double> values);

using AuditSampleRefs = std::span<const AuditSample* const>;
SensorAuditStats reduce_doa_samples(AuditSampleRefs window);      // tdoa, ingest_delay
SensorAuditStats reduce_radar_samples(AuditSampleRefs window);    // range, range_rate, angular, angular_rate, ...
SensorAuditStats reduce_optical_samples(AuditSampleRefs window);  // time, angular, angular_rate, ingest_delay
SensorAuditStats reduce_antenna_samples(AuditSampleRefs window);  // radar's fields, tdoa, ingest_delay

}  // namespace nv
