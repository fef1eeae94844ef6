/*
 * Turns element sets and observations into residual samples, and samples into per-sensor bias and
 * spread figures. The time window and the per-satellite spans of the observations decide which
 * ephemeris is cached; the cached satellites are then compared with the observations that name
 * them, in parallel by satellite. The reduce functions work separately on any selection of the
 * resulting samples. A satellite or observation that fails is logged and left out, while an
 * oversized request or a stop request ends the whole run with an error.
 */
#include "ingestion/audit_sample.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "core/constants.hpp"
#include "estimation/satellite/residuals.hpp"
#include "ingestion/qrl_postgres.hpp"
#include "log/log.hpp"
#include "math/statistics.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "propagation/work_limits.hpp"

namespace nv {
namespace {

using constants::RAD_TO_DEG;

// The grid every audit satellite is cached on: fine enough that the cache interpolation error
// stays far below the sensors' noise, coarse enough for a day of a whole catalogue.
constexpr double CACHE_STEP_SECONDS = 60.0;

Error interrupted() { return Error::failure("audit was interrupted"); }

// The quantities a sample can contribute to the statistics; each reduce function picks those that
// suit its sensor type.
enum class Field { Range, RangeRate, Angular, AngularRate, Tdoa, Time, IngestDelay };

std::string_view field_name(Field field) {
  switch (field) {
    case Field::Range:
      return "range";
    case Field::RangeRate:
      return "range_rate";
    case Field::Angular:
      return "angular";
    case Field::AngularRate:
      return "angular_rate";
    case Field::Tdoa:
      return "tdoa";
    case Field::Time:
      return "time";
    case Field::IngestDelay:
      return "ingest_delay";
  }
  return "";
}

// The pool value a correlated sample gives a residual field, when it has one.
std::optional<double> residual_value(Field field, const ObservationResidual& r) {
  // Converts radians to degrees and passes a missing value through: 0.01 rad becomes about 0.573
  // degrees.
  const auto degrees = [](const std::optional<double>& v) { return v ? std::optional(*v * RAD_TO_DEG) : v; };
  switch (field) {
    case Field::Range:
      return r.range;
    case Field::RangeRate:
      return r.range_rate;
    case Field::Angular:
      return degrees(r.angle);
    case Field::AngularRate:
      return degrees(r.angular_rate);
    case Field::Tdoa:
      return r.tdoa;
    case Field::Time:
      return r.time;
    case Field::IngestDelay:
      return std::nullopt;
  }
  return std::nullopt;
}

// Fills one pool per requested field in a single pass, pool k belonging to the k-th field of the
// list, then reduces each pool. The result keeps the order of `fields`, and a field that received
// no values is still listed, with empty statistics.
SensorAuditStats reduce(AuditSampleRefs window, std::initializer_list<Field> fields) {
  SensorAuditStats stats;
  std::vector<std::vector<double>> pools(fields.size());
  std::set<std::string_view> satellites;
  for (const AuditSample* sample : window) {
    if (sample->satellite_id) satellites.insert(*sample->satellite_id);
    if (!sample->residual) {
      ++stats.uncorrelated_count;
    } else {
      ++stats.correlated_count;
    }
    std::size_t k = 0;
    for (Field field : fields) {
      std::optional<double> value;
      // The ingest delay belongs to the sample and not to its residual, so uncorrelated samples
      // contribute it as well.
      if (field == Field::IngestDelay)
        value = sample->ingest_delay;
      else if (sample->residual)
        value = residual_value(field, *sample->residual);
      if (value) pools[k].push_back(*value);
      ++k;
    }
  }
  stats.observed_satellite_count = satellites.size();
  std::size_t k = 0;
  for (Field field : fields) {
    auto [bias, mad] = pool_statistics(std::move(pools[k++]));
    stats.fields.push_back({field_name(field), bias, mad});
  }
  return stats;
}

// One task's result. The key is held apart because the element set is moved away during the build;
// an empty satellite means it was skipped.
struct BuiltSatellite {
  std::string key;
  std::optional<Satellite> satellite;
};

}  // namespace

// Earliest and latest epoch over all the lists, in whatever order the observations come. Stays
// empty without observations; a single observation gives a window of zero length.
AuditWindow audit_window(std::initializer_list<std::span<const Observation>> observation_lists) {
  AuditWindow window;
  for (std::span<const Observation> list : observation_lists) {
    for (const Observation& observation : list) {
      const ModifiedJulianDate& epoch = observation.epoch();
      if (!window) {
        window.emplace(epoch, epoch);
        continue;
      }
      if (epoch < window->first) window->first = epoch;
      if (window->second < epoch) window->second = epoch;
    }
  }
  return window;
}

// The same extremes per named satellite: epochs 5, 3 and 9 for one satellite give the span 3 to 9.
// Observations that name no satellite add nothing here, though they do widen audit_window.
AuditSpans audit_spans(std::initializer_list<std::span<const Observation>> observation_lists) {
  AuditSpans spans;
  for (std::span<const Observation> list : observation_lists) {
    for (const Observation& observation : list) {
      if (!observation.observed_satellite_id) continue;
      const ModifiedJulianDate& epoch = observation.epoch();
      auto [at, inserted] = spans.try_emplace(*observation.observed_satellite_id, epoch, epoch);
      if (inserted) continue;
      if (epoch < at->second.first) at->second.first = epoch;
      if (at->second.second < epoch) at->second.second = epoch;
    }
  }
  return spans;
}

namespace {

// The part of the window's grid one satellite's observations need: from one grid step before its
// first observation to one after its last (a light-time lookup reaches a little before an
// epoch), within the window. Its knots are knots of the whole window's grid, so interpolated
// states are those of a cache of the whole window. The whole window when an offset cannot be
// measured (mixed time systems without tables).
std::pair<ModifiedJulianDate, ModifiedJulianDate> cache_span(
    const std::pair<ModifiedJulianDate, ModifiedJulianDate>& window,
    const std::pair<ModifiedJulianDate, ModifiedJulianDate>& needed) {
  const auto first = needed.first.difference(window.first);
  const auto last = needed.second.difference(window.first);
  if (!first || !last) return window;
  // With observations from 150 s to 400 s into the window, k0 = floor(2.5) - 1 = 1 and k1 =
  // ceil(6.67) + 1 = 8, so the span runs from 60 s to 480 s. The lower bound of 0 keeps the start
  // from falling before the window.
  const double k0 = std::max(std::floor(first->in_seconds() / CACHE_STEP_SECONDS) - 1.0, 0.0);
  const double k1 = std::ceil(last->in_seconds() / CACHE_STEP_SECONDS) + 1.0;
  // Past some 30,000 years of minutes the span is refused by the bounds anyway.
  if (!(k1 < 1e10)) return window;
  // Whole steps as whole days and nanoseconds, so that the knots fall exactly on the grid's.
  const auto knot = [&](double k) {
    const auto seconds = static_cast<std::int64_t>(k) * static_cast<std::int64_t>(CACHE_STEP_SECONDS);
    // Step 1500 is 90,000 s, which becomes 1 day and 3,600 s in nanoseconds.
    return window.first.add_span(TimeSpan{seconds / 86'400, seconds % 86'400 * 1'000'000'000});
  };
  const ModifiedJulianDate start = knot(k0);
  const ModifiedJulianDate end = knot(k1);
  // An end past the window is cut to the window's own end, which need not be a knot of the grid.
  return {start < window.second ? start : window.first, end < window.second ? end : window.second};
}

}  // namespace

// Builds one satellite per distinct id. A request over the size limits fails as a whole before any
// propagation starts; after that, a satellite that cannot be built or propagated is logged and
// skipped.
std::expected<AuditSatelliteCache, Error> build_audit_satellite_cache(std::vector<VeldaElset> elsets,
                                                                      const AuditWindow& window,
                                                                      const AuditSpans& spans) {
  std::vector<VeldaElset> kept;
  {
    // The first element set of an id wins and later ones are dropped, so the keys are unique when
    // the map is filled at the end. The id is copied into the set before its element set is moved.
    std::unordered_set<std::string> seen;
    for (VeldaElset& elset : elsets)
      if (seen.insert(elset.satellite_id).second) kept.push_back(std::move(elset));
  }
  const std::size_t total = kept.size();
  // Without observations, or with all of them at one epoch, there is no interval to propagate
  // over; the satellites are then built without a propagation.
  const bool cache = window && window->first < window->second;
  // The span each kept satellite is cached over; none for a satellite no observation names.
  std::vector<std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>>> cached_spans(total);
  if (cache) {
    // Only what the observations need is cached: one observation epoch mistyped months away
    // then costs its own satellite a long arc, not every satellite of the run. A span that
    // cannot be measured is left to each propagation's own bound, which fails that satellite
    // alone.
    std::uint64_t states = 0, named = 0;
    for (std::size_t k = 0; k < total; ++k) {
      const auto needed = spans.find(kept[k].satellite_id);
      if (needed == spans.end()) continue;
      cached_spans[k] = cache_span(*window, needed->second);
      ++named;
      if (auto span = cached_spans[k]->second.difference(cached_spans[k]->first)) {
        const std::uint64_t epochs = window_epoch_count(span->in_seconds(), CACHE_STEP_SECONDS);
        // Two limits apply: this one to the arc of a single satellite, the one after the loop to
        // the sum over all named satellites. Many modest arcs can pass the first and fail the
        // second.
        if (auto refusal = window_size_refusal(epochs, 1))
          return std::unexpected(Error::invalid_argument(std::move(*refusal)));
        states += epochs;
      }
    }
    if (auto refusal = request_states_refusal(states, named))
      return std::unexpected(Error::invalid_argument(std::move(*refusal)));
  }
  const TimeSpan step{0, static_cast<std::int64_t>(CACHE_STEP_SECONDS) * 1'000'000'000};
  std::vector<BuiltSatellite> built = parallel::map(total, [&](std::size_t k) {
    // The id is copied first because kept[k] is moved from just below. Each task touches its own k
    // alone, so the moves do not collide.
    BuiltSatellite out{kept[k].satellite_id, std::nullopt};
    // A satellite left empty here is not counted as skipped, since the stop check after the map
    // returns before the tally.
    if (parallel::stop_requested()) return out;
    auto satellite = satellite_from_velda_elset(std::move(kept[k]));
    if (!satellite) {
      NV_DEBUG(AUDIT_SAMPLE_LOG_TARGET, "audit: skipping satellite {}; from_velda_elset failed: {}",
               escaped_for_log(out.key), satellite.error().message());
      return out;
    }
    // A satellite that no observation names has no span and is kept without being propagated.
    if (const auto& span = cached_spans[k]) {
      auto cached = satellite->propagate_window(span->first, span->second, step, ReferenceFrame::TEME);
      if (!cached) {
        NV_DEBUG(AUDIT_SAMPLE_LOG_TARGET, "audit: skipping satellite {}; cache_ephemeris failed: {}",
                 escaped_for_log(out.key), cached.error().to_string());
        return out;
      }
    }
    out.satellite.emplace(std::move(*satellite));
    return out;
  });
  // Checked before the results are used, so that a half-built cache is not returned as complete.
  if (parallel::stop_requested()) return std::unexpected(interrupted());
  AuditSatelliteCache satellites;
  for (BuiltSatellite& b : built)
    if (b.satellite) satellites.emplace(std::move(b.key), std::move(*b.satellite));
  const std::size_t count = satellites.size();
  if (count == total)
    NV_INFO(AUDIT_SAMPLE_LOG_TARGET, "audit satellite cache: {}/{} satellites built", total, total);
  else
    NV_WARN(AUDIT_SAMPLE_LOG_TARGET, "audit satellite cache: {}/{} satellites built, {} skipped", count, total,
            total - count);
  return satellites;
}

// Correlated observations become samples with residuals, grouped by satellite id and in input
// order within a satellite; the uncorrelated ones follow at the end. Callers must not expect
// samples to line up with the observations passed in.
std::expected<std::vector<AuditSample>, Error> evaluate_audit_samples(
    const AuditSatelliteCache& cache, std::vector<Observation> observations,
    std::vector<std::optional<double>> ingest_delays) {
  // Makes delay i exist for every observation i: a shorter list is padded with missing values, a
  // longer one is cut.
  ingest_delays.resize(observations.size());
  std::vector<std::size_t> uncorrelated;
  // Holds indices and not observations, so that each one still leads to its ingest delay.
  std::map<std::string, std::vector<std::size_t>> by_satellite;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    if (!observations[i].observed_satellite_id)
      uncorrelated.push_back(i);
    else
      by_satellite[*observations[i].observed_satellite_id].push_back(i);
  }
  // Gives the tasks access by number, which the map lacks. The pointers refer into by_satellite,
  // which must stay unchanged until the parallel map has finished.
  std::vector<std::pair<const std::string*, const std::vector<std::size_t>*>> groups;
  groups.reserve(by_satellite.size());
  for (const auto& [id, indices] : by_satellite) groups.emplace_back(&id, &indices);

  std::vector<std::vector<AuditSample>> evaluated = parallel::map(groups.size(), [&](std::size_t g) {
    std::vector<AuditSample> samples;
    if (parallel::stop_requested()) return samples;
    const std::string& satellite_id = *groups[g].first;
    const std::vector<std::size_t>& indices = *groups[g].second;
    const auto found = cache.find(satellite_id);
    // Without a cached satellite the whole group yields nothing; its observations show up as
    // dropped in the tally below.
    if (found == cache.end()) return samples;
    std::vector<Observation> copies;
    copies.reserve(indices.size());
    // Copied because the residual call takes one contiguous list, while a satellite's observations
    // lie scattered. Position k in the copies matches residuals[k] and indices[k]: with indices
    // {2, 5}, k = 1 is observation 5 and takes ingest_delays[5].
    for (std::size_t i : indices) copies.push_back(observations[i]);
    auto residuals = residuals_per_observation(found->second, copies);
    samples.reserve(indices.size());
    for (std::size_t k = 0; k < indices.size(); ++k) {
      const Observation& observation = copies[k];
      if (!residuals[k]) {
        NV_DEBUG(AUDIT_SAMPLE_LOG_TARGET, "audit: dropping observation {} on satellite {}: {}",
                 escaped_for_log(observation.id), escaped_for_log(satellite_id), residuals[k].error().message());
        continue;
      }
      samples.push_back({ingest_delays[indices[k]], std::move(*residuals[k]), observation.sensor.id, satellite_id,
                         observation.epoch()});
    }
    return samples;
  });
  if (parallel::stop_requested()) return std::unexpected(interrupted());

  // Correlated here means naming a satellite. Of 10 observations with 3 unnamed, 7 are correlated;
  // if 5 samples came back, 2 are reported as dropped.
  const std::size_t correlated = observations.size() - uncorrelated.size();
  std::size_t retained = 0;
  for (const auto& group : evaluated) retained += group.size();
  if (retained == correlated)
    NV_INFO(AUDIT_SAMPLE_LOG_TARGET, "audit samples: {}/{} correlated observations retained", correlated, correlated);
  else
    NV_WARN(AUDIT_SAMPLE_LOG_TARGET,
            "audit samples: {}/{} correlated observations retained, {} dropped (uncached satellite or residual "
            "failure)",
            retained, correlated, correlated - retained);

  std::vector<AuditSample> samples;
  samples.reserve(retained + uncorrelated.size());
  for (auto& group : evaluated)
    for (AuditSample& sample : group) samples.push_back(std::move(sample));
  // These carry no residual or satellite but still count as uncorrelated and supply their ingest
  // delay. The sensor id can be moved out because the observations are owned here and it is not
  // read again.
  for (std::size_t i : uncorrelated) {
    Observation& observation = observations[i];
    samples.push_back(
        {ingest_delays[i], std::nullopt, std::move(observation.sensor.id), std::nullopt, observation.epoch()});
  }
  return samples;
}

// The whole path in one call. The window and the spans read the observations, so both must be
// taken before the observations are moved into the evaluation.
std::expected<std::vector<AuditSample>, Error> collect_audit_samples(std::vector<VeldaElset> elsets,
                                                                     std::vector<Observation> observations,
                                                                     std::vector<std::optional<double>> ingest_delays) {
  const AuditWindow window = audit_window({observations});
  auto cache = build_audit_satellite_cache(std::move(elsets), window, audit_spans({observations}));
  if (!cache) return std::unexpected(std::move(cache.error()));
  return evaluate_audit_samples(*cache, std::move(observations), std::move(ingest_delays));
}

// Returns the median and the median absolute deviation from it, unscaled. For {1, 2, 9, NaN} the
// NaN is removed, the median is 2, the deviations are 1, 0 and 7, and their median is 1.
std::pair<std::optional<double>, std::optional<double>> pool_statistics(std::vector<double> values) {
  std::erase_if(values, [](double v) { return !std::isfinite(v); });
  const std::optional<double> bias = math::median_f64(values);
  // Without a median there is nothing to measure deviations from, so both figures are missing
  // together.
  if (!bias) return {std::nullopt, std::nullopt};
  for (double& v : values) v = std::abs(v - *bias);
  return {bias, math::median_f64(values)};
}

// The satellite and correlation counts cover every sample in the window, including those without a
// time difference.
SensorAuditStats reduce_doa_samples(AuditSampleRefs window) {
  return reduce(window, {Field::Tdoa, Field::IngestDelay});
}

// Range and range rate keep the residual's own units, while the two angular fields are reported in
// degrees.
SensorAuditStats reduce_radar_samples(AuditSampleRefs window) {
  return reduce(window, {Field::Range, Field::RangeRate, Field::Angular, Field::AngularRate, Field::IngestDelay});
}

// Leaves out range and range rate, so such residuals in the window are ignored.
SensorAuditStats reduce_optical_samples(AuditSampleRefs window) {
  return reduce(window, {Field::Time, Field::Angular, Field::AngularRate, Field::IngestDelay});
}

// The radar fields plus the time difference. An antenna that lacks one of these measurements gets
// an empty entry for it, so the list has the same shape for each antenna.
SensorAuditStats reduce_antenna_samples(AuditSampleRefs window) {
  return reduce(window,
                {Field::Range, Field::RangeRate, Field::Angular, Field::AngularRate, Field::Tdoa, Field::IngestDelay});
}

}  // namespace nv
