// The deterministic halves of corpus generation: the sampling grid, object placement and ids, the
// seed hash and delivery keys, and the refusals that come before anything is allocated.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "synthetic/synthetic_corpus.hpp"

namespace nv {
namespace {

// Checks the steps that lay out a synthetic corpus without running a full generation: the epochs
// of the sampling grid and the ids and orbital angles of the placed objects. Expected angles are
// rebuilt here from the same multipliers, so a change to the placement rule shows up as a changed
// number. Oversized or non-finite requests must come back as errors. The start has an odd 500 ns
// and a TAI scale, which the grid has to carry through.
const ModifiedJulianDate START(58700, 500, TimeSystem::TAI);

TimeSpan seconds(std::int64_t s) { return TimeSpan{0, s * 1'000'000'000}; }

TEST(CorpusGrid, CountsAndLastEpoch) {
  struct Case {
    TimeSpan duration, cadence;
    std::size_t count;
  };
  // The count is the whole number of cadences in the duration plus one for the start: 600 s by 60
  // s gives 11, and 630 s also gives 11 because the last 30 s hold no further step. A zero
  // duration still gives the start alone. A cadence that is zero or negative, or a negative
  // duration, gives an empty grid rather than an error.
  const Case cases[] = {
      {seconds(600), seconds(60), 11},     {seconds(630), seconds(60), 11}, {seconds(0), seconds(60), 1},
      {seconds(600), seconds(0), 0},       {seconds(600), seconds(-60), 0}, {seconds(-1), seconds(60), 0},
      {TimeSpan{2, 0}, TimeSpan{1, 0}, 3},
  };
  for (const Case& c : cases) {
    auto grid = corpus_grid(START, c.duration, c.cadence);
    ASSERT_TRUE(grid.has_value());
    EXPECT_EQ(grid->size(), c.count) << c.duration.in_seconds() << " / " << c.cadence.in_seconds();
    if (!grid->empty()) {
      EXPECT_EQ(grid->front(), START);
      for (const auto& epoch : *grid) EXPECT_EQ(epoch.time_system(), TimeSystem::TAI);
    }
  }
  auto ten = corpus_grid(START, seconds(600), seconds(60));
  EXPECT_EQ(ten->back(), START.add_span(seconds(600)));
  // Whole days carry: the third epoch of a one-day cadence is two days on, same nanoseconds.
  auto days = corpus_grid(START, TimeSpan{2, 0}, TimeSpan{1, 0});
  EXPECT_EQ((*days)[2], ModifiedJulianDate(58702, 500, TimeSystem::TAI));
}

TEST(CorpusGrid, RefusesATinyCadenceOverALongWindowBeforeAllocating) {
  // A nanosecond cadence over a year is 3e16 epochs; a day cadence over 1e15 days is 1e15.
  for (auto [duration, cadence] :
       {std::pair{TimeSpan{365, 0}, TimeSpan{0, 1}}, std::pair{TimeSpan{1'000'000'000'000'000, 0}, TimeSpan{1, 0}}}) {
    auto grid = corpus_grid(START, duration, cadence);
    ASSERT_FALSE(grid.has_value());
    EXPECT_NE(grid.error().message().find("exceeds the limit of"), std::string::npos) << grid.error().message();
    // The same window goes through the whole generator, which must pass the refusal on as an
    // invalid argument.
    SyntheticCorpusConfig config;
    config.start = START;
    config.duration = duration;
    config.cadence = cadence;
    auto corpus = SyntheticCorpus::generate(config, {});
    ASSERT_FALSE(corpus.has_value());
    EXPECT_EQ(corpus.error().kind(), Error::Kind::InvalidArgument);
  }
}

TEST(CorpusPlacement, ThreeLeoObjects) {
  SyntheticCorpusConfig config;
  config.population = {{OrbitRegime::LEO, 3}};
  auto objects = place_corpus_objects(config);
  ASSERT_TRUE(objects.has_value());
  ASSERT_EQ(objects->size(), 3u);
  const char* ids[] = {"LEO-0000", "LEO-0001", "LEO-0002"};
  // Object j gets j times 2.399963229728653, wrapped into one turn.
  const double raan[] = {0.0, 2.399963229728653, 4.799926459457306};
  const double argp[] = {0.0, 1.7279977551801, 3.4559955103602};
  // The mean anomaly is twice the unwrapped node angle, then wrapped: for j = 2 that is 9.599853 -
  // 6.283185 = 3.316668.
  const double m[] = {0.0, 4.799926459457306, 3.316667611735026};
  for (int j = 0; j < 3; ++j) {
    const auto& o = (*objects)[j];
    EXPECT_EQ(o.id, ids[j]);
    EXPECT_DOUBLE_EQ(o.raan, raan[j]);
    EXPECT_DOUBLE_EQ(o.argp, argp[j]);
    EXPECT_DOUBLE_EQ(o.mean_anomaly, m[j]);
    EXPECT_EQ(o.semi_major_axis, 6878.0);
    EXPECT_EQ(o.eccentricity, 0.001);
    EXPECT_EQ(o.inclination, 0.9011);
    EXPECT_FALSE(o.sparse);
  }
}

TEST(CorpusPlacement, ClustersAndSparseEntriesFollowThePopulation) {
  SyntheticCorpusConfig config;
  // The empty MEO entry must add no object. Ids then run through population, clusters and sparse
  // entries in that order, with the entry's index in the name and the numbering restarted for each
  // entry.
  config.population = {{OrbitRegime::MEO, 0}, {OrbitRegime::LEO, 1}};
  config.clusters = {{OrbitRegime::HEO, 1, 0.0}, {OrbitRegime::GEO, 3, -0.01}};
  config.sparse = {{OrbitRegime::LEO, 1, 2}, {OrbitRegime::HEO, 1, 5}};
  auto objects = place_corpus_objects(config);
  ASSERT_TRUE(objects.has_value());
  std::vector<std::string> ids;
  for (const auto& o : *objects) ids.push_back(o.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"LEO-0000", "HEO-CLUSTER0-0000", "GEO-CLUSTER1-0000", "GEO-CLUSTER1-0001",
                                           "GEO-CLUSTER1-0002", "LEO-SPARSE0-0000", "HEO-SPARSE1-0000"}));
  const double two_pi = 2.0 * std::acos(-1.0);
  // Cluster entry 1 puts 1001 where the population puts the object's index, and its three members
  // share it, so they have the same node and perigee angles.
  const double s = 1001.0;
  // The comparisons below are exact, so the order of the multiplications matters here.
  const double m0 = std::fmod(2.0 * (s * 2.399963229728653), two_pi);
  for (int j = 0; j < 3; ++j) {
    const auto& o = (*objects)[2 + j];
    EXPECT_EQ(o.raan, std::fmod(s * 2.399963229728653, two_pi));
    EXPECT_EQ(o.argp, std::fmod(s * 1.7279977551801, two_pi));
    // Only the mean anomaly separates the members, by -0.01 rad each: about 4.3728, 4.3628 and
    // 4.3528.
    EXPECT_EQ(o.mean_anomaly, std::fmod(m0 - 0.01 * j, two_pi));
    EXPECT_EQ(o.semi_major_axis, 42164.0);
  }
  // Index 6 is the last object, after one from the population, four from the clusters and one from
  // the first sparse entry.
  const auto& heo = (*objects)[6];
  EXPECT_TRUE(heo.sparse);
  EXPECT_EQ(heo.appearances, 5u);
  EXPECT_EQ(heo.raan, std::fmod(2100.0 * 2.399963229728653, two_pi));
}

TEST(CorpusPlacement, RefusesHugeCountsAndNonFiniteOffsets) {
  SyntheticCorpusConfig config;
  // Added in plain 64-bit arithmetic, the two counts would wrap round to 4 and slip under the
  // limit.
  config.population = {{OrbitRegime::LEO, std::numeric_limits<std::uint64_t>::max()}, {OrbitRegime::GEO, 5}};
  auto huge = place_corpus_objects(config);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(),
            "A population of 18446744073709551615 objects exceeds the limit of 10000000 objects per corpus");
  for (double offset : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    SyntheticCorpusConfig clustered;
    // The first cluster is valid, so the message has to name index 1.
    clustered.clusters = {{OrbitRegime::LEO, 2, 0.1}, {OrbitRegime::GEO, 2, offset}};
    auto refused = place_corpus_objects(clustered);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("confusable cluster 1: mean_anomaly_offset must be finite"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace nv
