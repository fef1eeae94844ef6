// `norvane.bodies.RegimePopulation`, `SparsePopulation`, `ConfusableCluster`,
// `SyntheticCorpusConfig` and `SyntheticCorpus`: seeded observation corpora with the truth kept
// apart.
#include <fmt/format.h>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/time/classes.hpp"
#include "core/format.hpp"
#include "synthetic/synthetic_corpus.hpp"

namespace nv::py {
namespace {

// Every object is tested against every station at every epoch of the grid: ten thousand
// stations is a dense global network, far beyond the networks a corpus is drawn for.
constexpr std::size_t MAX_CORPUS_STATIONS = 10'000;

}  // namespace
}  // namespace nv::py

// The four input classes of a corpus are declared before any is defined, because the
// configuration's constructor and builders convert lists of the other three.
NV_PY_DECLARE_CLASS(nv::RegimePopulation)
NV_PY_DECLARE_CLASS(nv::SparsePopulation)
NV_PY_DECLARE_CLASS(nv::ConfusableCluster)
NV_PY_DECLARE_CLASS(nv::SyntheticCorpusConfig)

NV_PY_CLASS(nv::RegimePopulation, "RegimePopulation", "bodies") {
  // A value object: the constructor stores what it is given and the getters only read. Nothing is
  // checked against a limit here, so a count that is too large is refused only when `generate`
  // runs.
  return Class<RegimePopulation>(R"(One regime's share of a synthetic population.

Attributes:
    regime (OrbitRegime): Regime the objects belong to.
    count (int): Number of objects to synthesize.)")
      .init({"regime", "count"},
            [](OrbitRegime regime, std::uint64_t count) {
              // Brace initialisation goes by position, so this order must match the member order
              // of the struct.
              return RegimePopulation{regime, count};
            })
      .getter<&RegimePopulation::regime>("regime", "Regime the objects belong to.")
      .getter<&RegimePopulation::count>("count", "Number of objects to synthesize.")
      .repr([](const RegimePopulation& p) {
        // Prints the arguments in constructor order, with the regime by name, so a count of 5
        // appears as the second value.
        return fmt::format("RegimePopulation({}, {})", enum_name(p.regime), p.count);
      });
}

NV_PY_CLASS(nv::SparsePopulation, "SparsePopulation", "bodies") {
  // The `appearances` value counts grid epochs, not observations, and is an upper bound. With a 60
  // s cadence and 3 appearances, an object can be seen only at 0, 60 and 120 s after the start,
  // and only if a station sees it then. Two stations with one sensor each could still deliver up
  // to 6 observations of it, one per sensor and epoch.
  return Class<SparsePopulation>(R"(Objects observed too few times to form a track.

The right output of track formation for such an object is an orphan; a stage that pads a track
to a minimum size with other objects' detections fails on them.

Attributes:
    regime (OrbitRegime): Regime the objects occupy.
    count (int): Number of objects to synthesize.
    appearances (int): Number of sampling epochs, the first of the grid, each object may appear at.)")
      .init({"regime", "count", "appearances"},
            [](OrbitRegime regime, std::uint64_t count, std::uint64_t appearances) {
              // `count` and `appearances` have the same type, so swapping them here or in the
              // struct would compile without complaint and give, for example, 3 objects seen 50
              // times where 50 objects seen 3 times were asked for.
              return SparsePopulation{regime, count, appearances};
            })
      .getter<&SparsePopulation::regime>("regime", "Regime the objects occupy.")
      .getter<&SparsePopulation::count>("count", "Number of objects to synthesize.")
      .getter<&SparsePopulation::appearances>("appearances", "Number of first grid epochs each object may appear at.")
      .repr([](const SparsePopulation& p) {
        return fmt::format("SparsePopulation({}, {}, {})", enum_name(p.regime), p.count, p.appearances);
      });
}

NV_PY_CLASS(nv::ConfusableCluster, "ConfusableCluster", "bodies") {
  // The offset is a step between neighbours, not the spread of the whole group. Four members with
  // an offset of 0.001 rad take up three steps, so the last lies 0.003 rad in mean anomaly from
  // the first. The sign and size are not checked on construction, and an offset that is not finite
  // is refused later, by `generate`.
  return Class<ConfusableCluster>(R"(A group of objects placed close enough together to be genuinely confusable.

The members share every orbital element except the mean anomaly, which steps by
``mean_anomaly_offset`` from one member to the next: they trail one another along one ground
track.

Attributes:
    regime (OrbitRegime): Regime the members occupy.
    members (int): Number of objects in the cluster.
    mean_anomaly_offset (float): Separation in mean anomaly between successive members [rad].)")
      .init({"regime", "members", "mean_anomaly_offset"},
            [](OrbitRegime regime, std::uint64_t members, double offset) {
              return ConfusableCluster{regime, members, offset};
            })
      .getter<&ConfusableCluster::regime>("regime", "Regime the members occupy.")
      .getter<&ConfusableCluster::members>("members", "Number of objects in the cluster.")
      .getter<&ConfusableCluster::mean_anomaly_offset>("mean_anomaly_offset",
                                                       "Separation in mean anomaly between successive members [rad].")
      .repr([](const ConfusableCluster& c) {
        // The offset goes through `format_display` rather than the formatter's default for
        // doubles, while the two integers before it need no such step.
        return fmt::format("ConfusableCluster({}, {}, {})", enum_name(c.regime), c.members,
                           format_display(c.mean_anomaly_offset));
      });
}

NV_PY_CLASS(nv::SyntheticCorpusConfig, "SyntheticCorpusConfig", "bodies") {
  // Holds the settings for one `generate` call. Each `with_` method returns a modified copy, so
  // its result must be kept: calling `with_clusters` and ignoring what it returns changes nothing.
  // The calls can be chained in any order, but a second call of the same builder replaces the
  // first, so attaching cluster list A and then list B leaves only B.
  return Class<SyntheticCorpusConfig>(
             R"(What a synthetic corpus is made of: the population, the sampling grid and the seed.

A new configuration has no clusters, no sparse objects, no duplicate deliveries and a
ground-optical 10° elevation mask (``minimum_earth_angle`` 100°, every other gate open). The
builders return modified copies and never change the receiver; each replaces its list.

Args:
    population (list[RegimePopulation]): The regular population, in order.
    start (ModifiedJulianDate): First sampling epoch; its time system is the grid's.
    duration (TimeSpan): Length of the sampling window, at most 366 days.
    cadence (TimeSpan): Spacing of the sampling epochs.
    seed (int): Campaign seed for the observation noise; it also orders deliveries within an epoch.

Attributes:
    seed (int): The campaign seed.
    constraints (SensorConstraints): A copy of the visibility gates applied at every epoch.)")
      .init({"population", "start", "duration", "cadence", "seed"},
            [](std::vector<RegimePopulation> population, ModifiedJulianDate start, TimeSpan duration, TimeSpan cadence,
               std::uint64_t seed) {
              // Starts from the default configuration and assigns only the five constructor
              // arguments. Clusters, sparse objects, the duplicate period and the constraints
              // therefore keep the defaults of the C++ struct, and a change to those defaults
              // reaches Python from here without an edit.
              SyntheticCorpusConfig config;
              config.population = std::move(population);
              // The grid takes its time system from this epoch, and the window and spacing below
              // are plain time spans counted from it. The 366-day limit on the duration is not
              // applied here, so a longer window is stored and refused only by `generate`.
              config.start = start;
              config.duration = duration;
              config.cadence = cadence;
              // The seed is part of the configuration rather than an argument of `generate`, so an
              // equal configuration with the same stations reproduces the same corpus, noise and
              // delivery order included.
              config.seed = seed;
              return config;
            })
      .getter<&SyntheticCorpusConfig::seed>("seed", "Campaign seed for the observation noise.")
      .field<&SyntheticCorpusConfig::constraints>("constraints", "A copy of the visibility gates.", "constraints")
      .method<&SyntheticCorpusConfig::with_clusters>("with_clusters", {"clusters"}, R"(Attaches confusable clusters.

Args:
    clusters (list[ConfusableCluster]): The clusters; they replace any attached before.

Returns:
    SyntheticCorpusConfig: A modified copy.)")
      .method<&SyntheticCorpusConfig::with_sparse>("with_sparse", {"sparse"}, R"(Attaches sparsely-observed objects.

Args:
    sparse (list[SparsePopulation]): The entries; they replace any attached before.

Returns:
    SyntheticCorpusConfig: A modified copy.)")
      .method<&SyntheticCorpusConfig::with_duplicate_every>(
          "with_duplicate_every", {"every"},
          R"(Emits every ``n``-th observation twice as an exact duplicate delivery.

Args:
    every (int): The period; 0 delivers no duplicates.

Returns:
    SyntheticCorpusConfig: A modified copy.)");
}

NV_PY_CLASS(nv::SyntheticCorpus, "SyntheticCorpus", "bodies") {
  // With no `init`, `generate` is the only way to get a corpus from Python. To score a result, run
  // the stage under test on `observations`, look up each observation id with `get_truth_object`,
  // then pass the object id to `get_regime`. The two count tables don't have the same keys: a
  // regime whose objects were never observed appears in `object_count_by_regime` but is left out
  // of `observation_count_by_regime`, so a caller computing a ratio must treat the missing entry
  // as zero.
  return Class<SyntheticCorpus>(R"(A synthesized corpus: unattributed observations plus the truth to score them.

Made only by [`generate`][norvane.bodies.SyntheticCorpus.generate]; immutable. Every read
returns new objects.

Attributes:
    observations (list[Observation]): Epoch-ordered, opaque ids, labels stripped.
    labeled_observations (list[Observation]): The same copies with the truth object id set, for a
        labeled-mode arm.
    observation_count_by_regime (dict[str, int]): Delivered observations per regime name.
    object_count_by_regime (dict[str, int]): Synthesized objects per regime name, including
        objects that were never observed.)")
      .staticmethod(
          "generate", {"config", bounded("stations", MAX_CORPUS_STATIONS)},
          [](const SyntheticCorpusConfig& config, const std::vector<GroundStation>& stations) {
            // The work grows with objects times stations times epochs, which is why `stations` is
            // bounded above: 100 objects, 10 stations and 1440 epochs already make 1,440,000
            // visibility tests. Both arguments are taken by const reference, so one configuration
            // can serve several calls. The `interruptible_call` option after the docstring is what
            // lets Ctrl-C end a long run with KeyboardInterrupt.
            return SyntheticCorpus::generate(config, stations);
          },
          R"(Synthesizes a corpus by observing a population with a sensor network.

Objects are placed on their regimes' reference orbits, integrated over the sampling grid, and
at every grid epoch each station that sees an object under the configuration's constraints has
every hosted sensor make one noisy observation. The same configuration and stations give the
same corpus on every call, whatever the thread count.

Args:
    config (SyntheticCorpusConfig): The population, grid and seed.
    stations (list[GroundStation]): The network; every hosted sensor observes.

Returns:
    SyntheticCorpus: The corpus.

Raises:
    ValueError: when an object cannot be propagated, a station state cannot be converted, a
        sensor declares noise the simulator cannot produce, a cluster offset is not finite, the
        duration is more than 366 days ("duration must be at most 366 days; got {days} days",
        refused before any work), or the grid or population passes the work limits.
    KeyboardInterrupt: when interrupted with Ctrl-C.)",
          interruptible_call)
      .getter<&SyntheticCorpus::observations>("observations", "Epoch-ordered, opaque ids, labels stripped.")
      .getter<&SyntheticCorpus::labeled_observations>("labeled_observations",
                                                      "Copies with the truth object id set, for a labeled-mode arm.")
      .method<&SyntheticCorpus::truth_object>("get_truth_object", {"observation_id"},
                                              R"(The object that produced an observation.

Args:
    observation_id (str): An observation id of this corpus.

Returns:
    str | None: The object id, or None when the observation is not from this corpus.)")
      .method<&SyntheticCorpus::regime>("get_regime", {"satellite_id"}, R"(The regime of an object.

Args:
    satellite_id (str): An object id of this corpus.

Returns:
    OrbitRegime | None: Its regime, or None when the object is not in this corpus.)")
      .getter<&SyntheticCorpus::observation_count_by_regime>(
          "observation_count_by_regime", "Delivered observations per regime name, zero counts left out.")
      .getter<&SyntheticCorpus::object_count_by_regime>(
          "object_count_by_regime", "Synthesized objects per regime name, including objects that were never observed.");
}
