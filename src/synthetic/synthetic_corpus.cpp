/*
 * Places made-up objects on fixed orbits for each regime, flies them over a sampling grid and
 * turns what the stations' sensors see into unlabeled observations with the truth in a separate
 * map. The main path is generate: it bounds the sizes, places the objects, builds the grid,
 * computes station, Sun and Moon positions once per epoch, propagates object after object, then
 * sorts and numbers the pending records. Truth is keyed by the ids given after the sort, so both
 * are written in the same step. The lookups and counts at the end only read the finished corpus.
 */
#include "synthetic/synthetic_corpus.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "bodies/satellite/satellite.hpp"
#include "core/constants.hpp"
#include "core/hash.hpp"
#include "elements/keplerian.hpp"
#include "estimation/observation/simulated_observation.hpp"
#include "parallel/cancel.hpp"
#include "propagation/work_limits.hpp"

namespace nv {

namespace {

// Angles are multiples of an object's index, so raising a count adds objects without moving those
// already placed.
constexpr double GOLDEN_ANGLE = 2.399963229728653;  // π(3 − √5)
constexpr double PERIAPSIS_STEP = 1.7279977551801;  // 99.007°
// Clusters take index 1000 + c and sparse objects start at 2000, so their angles differ from those
// of a population whose indices stay below 1000.
constexpr std::uint64_t CLUSTER_INDEX_BASE = 1000;
constexpr std::uint64_t SPARSE_INDEX_BASE = 2000;
constexpr std::uint64_t SPARSE_ENTRY_STRIDE = 100;

// Semi-major axis in km, inclination in radians.
struct ReferenceOrbit {
  double semi_major_axis;
  double eccentricity;
  double inclination;
};

// The inclinations are about 51.6°, 55.0°, 0.05° and 63.4° in case order. The HEO periapsis radius
// is 60000 · (1 − 0.6) = 24000 km. The return after the switch covers a value outside the
// enumerators.
ReferenceOrbit reference_orbit(OrbitRegime regime) {
  switch (regime) {
    case OrbitRegime::LEO:
      return {6878.0, 0.001, 0.9011};
    case OrbitRegime::MEO:
      return {26560.0, 0.001, 0.9599};
    case OrbitRegime::GEO:
      return {42164.0, 0.0001, 0.0009};
    case OrbitRegime::HEO:
      return {60000.0, 0.6, 1.1072};
  }
  return {6878.0, 0.001, 0.9011};
}

// Remainder by 2π keeping the sign of x (a negative offset may give a negative anomaly).
double rem(double x) { return std::fmod(x, 2.0 * std::numbers::pi); }

// One FNV-1a step per byte, lowest byte first by shifting, so the result does not depend on the
// host's byte order. The multiplication wraps modulo 2^64 by design of the hash.
std::uint64_t fnv_continue(std::uint64_t hash, std::uint64_t word) {
  for (int i = 0; i < 8; ++i) {
    hash ^= (word >> (8 * i)) & 0xffu;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The part of the delivery key that all sensors and objects share at one epoch. The time system is
// not hashed.
std::uint64_t epoch_hash(std::uint64_t seed_hash, const ModifiedJulianDate& epoch) {
  return fnv_continue(fnv_continue(seed_hash, static_cast<std::uint64_t>(epoch.days())),
                      static_cast<std::uint64_t>(epoch.nanoseconds()));
}

// The test subtracts instead of adding, so it cannot itself overflow.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Angles are stored as given, so callers reduce them first. The object starts as not sparse; the
// sparse loop sets its two extra fields afterwards.
SyntheticObject placed(OrbitRegime regime, std::string id, double raan, double argp, double m) {
  const ReferenceOrbit orbit = reference_orbit(regime);
  SyntheticObject object;
  object.id = std::move(id);
  object.regime = regime;
  object.semi_major_axis = orbit.semi_major_axis;
  object.eccentricity = orbit.eccentricity;
  object.inclination = orbit.inclination;
  object.raan = raan;
  object.argp = argp;
  object.mean_anomaly = m;
  return object;
}

// The ids are views of the stations' sensors and of the placed objects, which outlive the sort.
struct Pending {
  Observation observation;
  std::string_view sensor_id;
  std::int64_t days;
  std::int64_t nanoseconds;
  // Orders records of equal epoch and sensor; the same value corpus_delivery_key gives.
  std::uint64_t key;
  std::string_view object_id;
};

// Number of grid epochs (0 for an empty grid), saturating at UINT64_MAX.
std::uint64_t grid_epoch_count(TimeSpan duration, TimeSpan cadence) {
  // Both ends of the span count: 60 s at a 20 s cadence gives floor(3) + 1 = 4 epochs, and a zero
  // duration gives one.
  const double cadence_s = cadence.in_seconds();
  const double duration_s = duration.in_seconds();
  if (!(std::isfinite(cadence_s) && cadence_s > 0.0) || !std::isfinite(duration_s) || duration_s < 0.0) return 0;
  const double quotient = std::floor(duration_s / cadence_s);
  constexpr double TWO_POW_64 = 18446744073709551616.0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so it is caught first.
  // The negated comparison also catches an infinite quotient from a tiny cadence.
  if (!(quotient < TWO_POW_64)) return std::numeric_limits<std::uint64_t>::max();
  return saturating_add(static_cast<std::uint64_t>(quotient), 1);
}

}  // namespace

SensorConstraints default_corpus_constraints() {
  SensorConstraints constraints;
  constraints.minimum_earth_angle = 1.7453292519943295;  // 100°: 10° above the geocentric horizon
  return constraints;
}

// Replaces the cluster list in a copy; entries already there are not kept and this configuration
// stays unchanged.
SyntheticCorpusConfig SyntheticCorpusConfig::with_clusters(std::vector<ConfusableCluster> entries) const {
  SyntheticCorpusConfig out = clone();
  out.clusters = std::move(entries);
  return out;
}

SyntheticCorpusConfig SyntheticCorpusConfig::with_sparse(std::vector<SparsePopulation> entries) const {
  SyntheticCorpusConfig out = clone();
  out.sparse = std::move(entries);
  return out;
}

SyntheticCorpusConfig SyntheticCorpusConfig::with_duplicate_every(std::uint64_t every) const {
  SyntheticCorpusConfig out = clone();
  // Zero is stored as no value, which generate reads back as a period of 0, meaning no duplicates.
  out.duplicate_every = every == 0 ? std::nullopt : std::optional<std::uint64_t>(every);
  return out;
}

std::expected<std::vector<ModifiedJulianDate>, Error> corpus_grid(const ModifiedJulianDate& start, TimeSpan duration,
                                                                  TimeSpan cadence) {
  const std::uint64_t count = grid_epoch_count(duration, cadence);
  // Must come before the reserve, since the count can be as large as UINT64_MAX.
  if (auto refusal = window_size_refusal(count, 1)) return std::unexpected(Error::invalid_argument(*refusal));
  const double cadence_s = cadence.in_seconds();
  std::vector<ModifiedJulianDate> grid;
  grid.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t k = 0; k < count; ++k) {
    // Each offset is computed from k rather than by adding the cadence repeatedly, so rounding
    // errors do not build up. Rounding to whole nanoseconds removes floating-point residue: 0.1 s
    // at k = 3 becomes exactly 300000000 ns.
    const double offset = std::round(cadence_s * static_cast<double>(k) * 1e9);
    __int128 ns = 0;
    // A double outside the 128-bit range has no defined conversion, so such offsets are pinned to
    // the nearest end of the range.
    constexpr double LIMIT = 1.7014118346046923e38;  // 2^127
    if (std::isnan(offset)) {
      ns = 0;
    } else if (offset >= LIMIT) {
      ns = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
    } else if (offset <= -LIMIT) {
      ns = -static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1) - 1;
    } else {
      ns = static_cast<__int128>(offset);
    }
    __int128 days = ns / NANOSECONDS_PER_DAY;
    __int128 remainder = ns % NANOSECONDS_PER_DAY;
    if (remainder < 0) {
      remainder += NANOSECONDS_PER_DAY;
      days -= 1;
    }
    // Carries time of day into the day count: a start at 80000 s plus a 10000 s offset makes 90000
    // s, which is one more day and 3600 s. The 128-bit sums leave room for offsets that would
    // overflow 64 bits.
    __int128 total_ns = static_cast<__int128>(start.nanoseconds()) + remainder;
    __int128 total_days = static_cast<__int128>(start.days()) + days + total_ns / NANOSECONDS_PER_DAY;
    total_ns %= NANOSECONDS_PER_DAY;
    // Only the day is clamped, before narrowing to 64 bits. Epochs past the limit land on the
    // limiting day with their own time of day.
    total_days = std::clamp<__int128>(total_days, -MAX_EPOCH_DAYS, MAX_EPOCH_DAYS);
    grid.push_back(ModifiedJulianDate::normalized(static_cast<std::int64_t>(total_days),
                                                  static_cast<std::int64_t>(total_ns), start.time_system()));
  }
  return grid;
}

std::expected<std::vector<SyntheticObject>, Error> place_corpus_objects(const SyntheticCorpusConfig& config) {
  // Saturating sums keep huge counts from wrapping round to a small total that would pass the
  // limit.
  std::uint64_t total = 0;
  for (const auto& entry : config.population) total = saturating_add(total, entry.count);
  for (const auto& entry : config.clusters) total = saturating_add(total, entry.members);
  for (const auto& entry : config.sparse) total = saturating_add(total, entry.count);
  if (total > MAX_CORPUS_OBJECTS) {
    return std::unexpected(Error::invalid_argument(fmt::format(
        "A population of {} objects exceeds the limit of {} objects per corpus", total, MAX_CORPUS_OBJECTS)));
  }
  for (std::size_t c = 0; c < config.clusters.size(); ++c) {
    const double offset = config.clusters[c].mean_anomaly_offset;
    // Checked before any object is built, and also for a cluster with no members; a non-finite
    // offset would turn mean anomalies into NaN.
    if (!std::isfinite(offset)) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("confusable cluster {}: mean_anomaly_offset must be finite, got {}", c, offset)));
    }
  }

  std::vector<SyntheticObject> objects;
  objects.reserve(static_cast<std::size_t>(total));
  for (const auto& entry : config.population) {
    for (std::uint64_t j = 0; j < entry.count; ++j) {
      // The node advances by one golden angle per object and the mean anomaly by two: j = 2 gives
      // a node of 4.79993 and an anomaly of 9.59985 − 2π = 3.31667. Since j restarts at 0 for each
      // entry, ids stay distinct only while a regime appears in one population entry.
      const double x = static_cast<double>(j);
      objects.push_back(placed(entry.regime, fmt::format("{}-{:04}", enum_name(entry.regime), j), rem(x * GOLDEN_ANGLE),
                               rem(x * PERIAPSIS_STEP), rem(2.0 * (x * GOLDEN_ANGLE))));
    }
  }
  for (std::size_t c = 0; c < config.clusters.size(); ++c) {
    const auto& entry = config.clusters[c];
    // One index for the whole cluster gives its members the same node and argument of periapsis;
    // only the anomaly below depends on j. With an offset of 0.01, member 3 sits 0.03 rad ahead of
    // member 0.
    const double s = static_cast<double>(c + CLUSTER_INDEX_BASE);
    const double m0 = rem(2.0 * (s * GOLDEN_ANGLE));
    for (std::uint64_t j = 0; j < entry.members; ++j) {
      objects.push_back(placed(entry.regime, fmt::format("{}-CLUSTER{}-{:04}", enum_name(entry.regime), c, j),
                               rem(s * GOLDEN_ANGLE), rem(s * PERIAPSIS_STEP),
                               rem(m0 + static_cast<double>(j) * entry.mean_anomaly_offset)));
    }
  }
  for (std::size_t p = 0; p < config.sparse.size(); ++p) {
    const auto& entry = config.sparse[p];
    for (std::uint64_t j = 0; j < entry.count; ++j) {
      // Integer arithmetic first (wrapping like the index it stands for), then one conversion.
      const double s = static_cast<double>(SPARSE_ENTRY_STRIDE * p + j + SPARSE_INDEX_BASE);
      // Entry 1, object 5 has index 100 + 5 + 2000 = 2105. Entries keep separate index ranges
      // while each holds at most 100 objects.
      SyntheticObject object = placed(entry.regime, fmt::format("{}-SPARSE{}-{:04}", enum_name(entry.regime), p, j),
                                      rem(s * GOLDEN_ANGLE), rem(s * PERIAPSIS_STEP), rem(2.0 * (s * GOLDEN_ANGLE)));
      object.sparse = true;
      object.appearances = entry.appearances;
      objects.push_back(std::move(object));
    }
  }
  return objects;
}

std::uint64_t corpus_seed_hash(std::uint64_t seed) { return fnv_continue(CORPUS_SEED_HASH_BASIS, seed); }

// generate builds this key in steps, reusing the epoch part across sensors. A change to the order
// or the inputs must be made in both places.
std::uint64_t corpus_delivery_key(std::uint64_t seed_hash, const ModifiedJulianDate& epoch, std::string_view sensor_id,
                                  std::string_view object_id) {
  return fnv_continue(fnv_continue(epoch_hash(seed_hash, epoch), fnv1a64(sensor_id)), fnv1a64(object_id));
}

std::expected<SyntheticCorpus, Error> SyntheticCorpus::generate(const SyntheticCorpusConfig& config,
                                                                const std::vector<GroundStation>& stations) {
  // Every size is bounded before anything is allocated: the window, the grid, the population,
  // and the states the two make together. The window is bounded as an analysis window is: each
  // object is flown across all of it whatever the cadence (a negative one is an empty grid).
  if (const double days = config.duration.in_seconds() / 86400.0; days > 0.0) {
    // Zero, negative and NaN durations skip this check. Negative and NaN ones then yield an empty
    // grid, while zero still yields one epoch if the cadence is valid.
    if (auto refusal = span_days_refusal("duration", "", days))
      return std::unexpected(Error::invalid_argument(std::move(*refusal)));
  }
  // The grid is checked alone first, because the check on epochs times objects needs the
  // population to be placed.
  const std::uint64_t epoch_count = grid_epoch_count(config.duration, config.cadence);
  if (auto refusal = window_size_refusal(epoch_count, 1)) return std::unexpected(Error::invalid_argument(*refusal));
  auto objects = place_corpus_objects(config);
  if (!objects) return std::unexpected(std::move(objects.error()));
  if (epoch_count > 0) {
    if (auto refusal = window_size_refusal(epoch_count, std::max<std::uint64_t>(objects->size(), 1))) {
      return std::unexpected(Error::invalid_argument(*refusal));
    }
  }
  auto grid = corpus_grid(config.start, config.duration, config.cadence);
  if (!grid) return std::unexpected(std::move(grid.error()));

  const std::uint64_t seed_hash = corpus_seed_hash(config.seed);
  SyntheticCorpus corpus;
  for (const SyntheticObject& object : *objects) corpus.regimes.insert_or_assign(object.id, object.regime);
  // A sparse object visits a prefix of the grid: 3 appearances on 10 epochs give 3 visits, and 50
  // give 10.
  const auto visits_of = [&](const SyntheticObject& object) -> std::size_t {
    return object.sparse ? static_cast<std::size_t>(std::min<std::uint64_t>(object.appearances, grid->size()))
                         : grid->size();
  };

  // A station's state depends on the epoch alone: computed once per (epoch, station), not once
  // per object, over the epochs some object visits. A failure is kept and reported only where
  // an object reaches it, as a per-object lookup would.
  std::size_t site_epochs = 0;
  // Visits start at epoch 0, so the longest visit count covers the epochs needed by all objects.
  for (const SyntheticObject& object : *objects) site_epochs = std::max(site_epochs, visits_of(object));
  if (stations.empty()) site_epochs = 0;
  const std::size_t station_count = stations.size();
  // Flat table indexed by epoch · station_count + station. The outer optional lets a slot exist
  // before its result, and the inner expected keeps a failure for later.
  std::vector<std::optional<std::expected<CartesianState, Error>>> sites(site_epochs * station_count);
  std::vector<std::optional<SunMoonPositions>> bodies(site_epochs);
  for (std::size_t k = 0; k < site_epochs; ++k) {
    if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
    bodies[k] = analytic_sun_moon_positions((*grid)[k]);
    for (std::size_t s = 0; s < station_count; ++s) {
      sites[k * station_count + s].emplace(stations[s].position.state_at_epoch((*grid)[k], ReferenceFrame::TEME));
    }
  }

  // One thread, object after object, so the corpus is the same for any pool size.
  std::vector<Pending> pending;
  for (const SyntheticObject& object : *objects) {
    if (grid->empty()) continue;
    const KeplerianElements elements{
        object.semi_major_axis, object.eccentricity, object.inclination, object.raan, object.argp, object.mean_anomaly};
    auto pv = elements.to_position_velocity(constants::EGM96_MU);
    if (!pv) return std::unexpected(std::move(pv.error()));
    Satellite satellite;
    satellite.id = object.id;
    // The elements are taken to hold at config.start, which is also the first grid epoch, so
    // propagation runs forward from there.
    satellite = std::move(satellite).with_cartesian_state(
        CartesianState{config.start, pv->position, pv->velocity, std::nullopt, ReferenceFrame::TEME});
    const std::size_t visits = visits_of(object);
    for (std::size_t k = 0; k < visits; ++k) {
      if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
      const ModifiedJulianDate& epoch = (*grid)[k];
      auto state = satellite.state_at_epoch_mut(epoch, ReferenceFrame::TEME);
      if (!state)
        return std::unexpected(Error::from(state.error()).prefixed(fmt::format("propagating '{}': ", object.id)));
      // Comes after the propagation, so a propagation error is still reported when there are no
      // stations.
      if (station_count == 0) continue;
      const std::uint64_t at_epoch = epoch_hash(seed_hash, epoch);
      for (std::size_t s = 0; s < station_count; ++s) {
        // The slot is always filled here: k is below this object's visits, which never exceed
        // site_epochs when there are stations.
        const auto& site = *sites[k * station_count + s];
        if (!site) return std::unexpected(site.error().with_kind(Error::Kind::InvalidArgument));
        // Without the Sun and Moon nothing is visible, as in the one-call form.
        if (!bodies[k] || !target_meets_sensor_constraints(*site, *state, config.constraints, *bodies[k])) continue;
        for (const Sensor& sensor : stations[s].sensors) {
          auto observation = simulate_topocentric_observation(sensor, *site, *state, epoch, ReferenceFrame::TEME,
                                                              config.seed, object.id);
          if (!observation) return std::unexpected(observation.error().with_kind(Error::Kind::InvalidArgument));
          const std::uint64_t key = fnv_continue(fnv_continue(at_epoch, fnv1a64(sensor.id)), fnv1a64(object.id));
          pending.push_back(
              Pending{std::move(*observation), sensor.id, epoch.days(), epoch.nanoseconds(), key, object.id});
        }
      }
    }
  }

  // Time comes first, then sensor id, then the hashed key, so objects seen by one sensor at one
  // epoch come in a repeatable order that does not follow placement. Time systems need no
  // comparison, as all epochs take theirs from the same start.
  std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
    if (a.days != b.days) return a.days < b.days;
    if (a.nanoseconds != b.nanoseconds) return a.nanoseconds < b.nanoseconds;
    if (a.sensor_id != b.sensor_id) return a.sensor_id < b.sensor_id;
    return a.key < b.key;
  });

  const std::uint64_t period = config.duplicate_every.value_or(0);
  corpus.observations.reserve(pending.size());
  std::uint64_t counter = 0;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    // Counts sorted records, starting with the first: a period of 3 doubles records 0, 3, 6 and so
    // on. Records 0 to 3 then get ids 0 and 1, 2, 3, and 4 and 5, with the copies next to each
    // other.
    const int copies = period != 0 && k % period == 0 ? 2 : 1;
    for (int copy = 0; copy < copies; ++copy) {
      // The last copy takes the record itself.
      Observation observation = copy + 1 == copies ? std::move(pending[k].observation) : pending[k].observation.clone();
      // Numbered by output position, not by k, so each duplicate has its own id and its own truth
      // entry.
      observation.id = fmt::format("obs-{:09}", counter);
      observation.observed_satellite_id.reset();
      // Written before the push, which moves the observation and its id away.
      corpus.truth.insert_or_assign(observation.id, std::string(pending[k].object_id));
      corpus.observations.push_back(std::move(observation));
      ++counter;
    }
  }
  return corpus;
}

std::vector<Observation> SyntheticCorpus::labeled_observations() const {
  std::vector<Observation> out;
  out.reserve(observations.size());
  for (const Observation& observation : observations) {
    Observation copy = observation.clone();
    // An id missing from the truth map leaves the copy's label as it was.
    if (auto found = truth.find(copy.id); found != truth.end()) copy.observed_satellite_id = found->second;
    out.push_back(std::move(copy));
  }
  return out;
}

std::optional<std::string> SyntheticCorpus::truth_object(std::string_view observation_id) const {
  // The map's default comparator only accepts std::string keys, so the view is copied for the
  // lookup.
  auto found = truth.find(std::string(observation_id));
  if (found == truth.end()) return std::nullopt;
  return found->second;
}

std::optional<OrbitRegime> SyntheticCorpus::regime(std::string_view object_id) const {
  auto found = regimes.find(std::string(object_id));
  if (found == regimes.end()) return std::nullopt;
  return found->second;
}

// Goes from observation id to object id to regime, skipping an observation when either lookup
// finds nothing. Duplicates count separately, since each has its own id.
std::map<std::string, std::uint64_t> SyntheticCorpus::observation_count_by_regime() const {
  std::map<std::string, std::uint64_t> counts;
  for (const Observation& observation : observations) {
    auto object = truth.find(observation.id);
    if (object == truth.end()) continue;
    auto regime = regimes.find(object->second);
    if (regime == regimes.end()) continue;
    ++counts[std::string(enum_name(regime->second))];
  }
  return counts;
}

std::map<std::string, std::uint64_t> SyntheticCorpus::object_count_by_regime() const {
  std::map<std::string, std::uint64_t> counts;
  // Counts distinct object ids, whether or not anything observed them.
  for (const auto& [id, regime] : regimes) ++counts[std::string(enum_name(regime))];
  return counts;
}

}  // namespace nv
