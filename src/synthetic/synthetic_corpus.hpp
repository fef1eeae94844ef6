// Seeded observation corpora of a made-up population seen by a network of ground stations, with
// the truth kept beside the unlabeled observations, for scoring track formation, association
// and orbit determination against what really flew.
//
// Placement, ids, the sampling grid and the delivery order are pure functions of the
// configuration and the stations; the noise of each observation is the simulator's, seeded per
// (seed, epoch, sensor id, object id). Generation runs on one thread, so the corpus is the same
// for any pool size.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "enums/orbit_regime.hpp"
#include "estimation/observation/observation.hpp"
#include "sensors/ground_station.hpp"
#include "sensors/sensor_constraints.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// Objects one configuration may place (all entries together); each is propagated on its own
// integration, so ten million is far past any useful corpus.
inline constexpr std::uint64_t MAX_CORPUS_OBJECTS = 10'000'000;
// Starting word of the seed hash (in place of the FNV-1a offset basis) behind the delivery keys.
inline constexpr std::uint64_t CORPUS_SEED_HASH_BASIS = 0xc760a8c3659be0e0ull;

struct RegimePopulation {
  OrbitRegime regime = OrbitRegime::LEO;
  std::uint64_t count = 0;
};

// Objects seen at only the first `appearances` grid epochs: too few for a track.
struct SparsePopulation {
  OrbitRegime regime = OrbitRegime::LEO;
  std::uint64_t count = 0;
  std::uint64_t appearances = 0;
};

// Members sharing every element but the mean anomaly, offset per member: one ground track.
struct ConfusableCluster {
  OrbitRegime regime = OrbitRegime::LEO;
  std::uint64_t members = 0;
  double mean_anomaly_offset = 0.0;  // rad
};

// The ground-optical 10° mask of a new configuration: the line of sight at least 100° from the
// geocentre direction; every other gate open.
SensorConstraints default_corpus_constraints();

struct SyntheticCorpusConfig {
  std::vector<RegimePopulation> population;
  ModifiedJulianDate start;
  TimeSpan duration;
  TimeSpan cadence;
  std::uint64_t seed = 0;
  SensorConstraints constraints = default_corpus_constraints();
  std::vector<ConfusableCluster> clusters;
  std::vector<SparsePopulation> sparse;
  std::optional<std::uint64_t> duplicate_every;

  SyntheticCorpusConfig clone() const { return *this; }
  SyntheticCorpusConfig with_clusters(std::vector<ConfusableCluster> entries) const;
  SyntheticCorpusConfig with_sparse(std::vector<SparsePopulation> entries) const;
  // 0 turns duplicates off.
  SyntheticCorpusConfig with_duplicate_every(std::uint64_t every) const;
};

// One placed object (before propagation).
struct SyntheticObject {
  bool sparse = false;
  std::uint64_t appearances = 0;
  std::string id;
  OrbitRegime regime = OrbitRegime::LEO;
  double semi_major_axis = 0.0;  // km
  double eccentricity = 0.0;
  double inclination = 0.0;   // rad
  double raan = 0.0;          // rad
  double argp = 0.0;          // rad
  double mean_anomaly = 0.0;  // rad
};

// The sampling grid: start, start + cadence, ... up to start + duration; empty for a cadence that
// is not finite and positive or a duration that is negative or not finite.
std::expected<std::vector<ModifiedJulianDate>, Error> corpus_grid(const ModifiedJulianDate& start, TimeSpan duration,
                                                                  TimeSpan cadence);
// The population, clusters and sparse objects, in that order. Refuses more than
// MAX_CORPUS_OBJECTS objects and a non-finite cluster offset.
std::expected<std::vector<SyntheticObject>, Error> place_corpus_objects(const SyntheticCorpusConfig& config);
// FNV-1a continued from CORPUS_SEED_HASH_BASIS over the seed's eight little-endian bytes.
std::uint64_t corpus_seed_hash(std::uint64_t seed);
// The seed hash continued with the epoch's days and nanoseconds, then FNV-1a-64 of the sensor
// id and of the object id, eight little-endian bytes each.
std::uint64_t corpus_delivery_key(std::uint64_t seed_hash, const ModifiedJulianDate& epoch, std::string_view sensor_id,
                                  std::string_view object_id);

struct SyntheticCorpus {
  std::vector<Observation> observations;       // delivery order, ids "obs-000000000"...
  std::map<std::string, std::string> truth;    // observation id -> object id
  std::map<std::string, OrbitRegime> regimes;  // object id -> regime, unobserved included

  // Every sensor of every station observes. Fails with the first propagation, frame or
  // simulation error, and refuses before allocating a grid or population past the work limits.
  static std::expected<SyntheticCorpus, Error> generate(const SyntheticCorpusConfig& config,
                                                        const std::vector<GroundStation>& stations);

  std::vector<Observation> labeled_observations() const;
  std::optional<std::string> truth_object(std::string_view observation_id) const;
  std::optional<OrbitRegime> regime(std::string_view object_id) const;
  // Regime name -> count, zero counts left out.
  std::map<std::string, std::uint64_t> observation_count_by_regime() const;
  std::map<std::string, std::uint64_t> object_count_by_regime() const;
};

}  // namespace nv
