// Coverage records: the shared-grid and the per-site paths agree (monostatic, bistatic and with
// the sensor-shadow samples), the aggregation's thresholds, the scores of each metric and the
// size refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "eop_fixtures.hpp"
#include "events/coverage/coverage_grid.hpp"
#include "events/coverage/sensor_placement.hpp"
#include "sensor_access_fixtures.hpp"

using Eigen::Vector3d;
using nv::Ephemeris;
using nv::GeodeticPosition;
using nv::SiteCoverage;

namespace {

using sensor_access_fixtures::at;

// In seconds, like the offsets passed to at(); the orbit tables and the evaluation windows both
// span 0 to DAY, so no window asks for a state outside a table.
constexpr double DAY = 86400.0;

// A circular orbit with a knot every 30 s over [0, DAY] seconds after the fixture start.
Ephemeris circular(const char* id, double radius, double inclination, double raan, double phase) {
  // Mean motion in rad/s from the Earth's gravitational parameter in km^3/s^2, so radius is in km.
  // For 6900 km it is about 1.1e-3 rad/s, a period near 5700 s and some 15 revolutions in the day.
  const double n = std::sqrt(398600.4418 / (radius * radius * radius));
  const Vector3d node(std::cos(raan), std::sin(raan), 0.0);
  const Vector3d normal(std::sin(raan) * std::sin(inclination), -std::cos(raan) * std::sin(inclination),
                        std::cos(inclination));
  // node and across are orthonormal and span the orbit plane. The z component of across is
  // sin(inclination), so at u = 0 the satellite sits on its ascending node heading north.
  const Vector3d across = normal.cross(node);
  std::vector<nv::CartesianState> states;
  // Both ends are included, giving 86400 / 30 + 1 = 2881 knots.
  for (double t = 0.0; t <= DAY + 1e-9; t += 30.0) {
    const double u = phase + n * t;
    const Vector3d p = radius * (std::cos(u) * node + std::sin(u) * across);
    // The exact time derivative of p, since u grows at rate n. Position and velocity must stay
    // consistent if either formula is changed.
    const Vector3d v = radius * n * (-std::sin(u) * node + std::cos(u) * across);
    states.push_back(nv::CartesianState{at(t), nv::CartesianVector::from_eigen(p), nv::CartesianVector::from_eigen(v),
                                        std::nullopt, nv::ReferenceFrame::TEME});
  }
  return *Ephemeris::from_states_placeholder_norad(id, std::move(states));
}

GeodeticPosition site(const char* id, double latitude_deg, double longitude_deg) {
  return GeodeticPosition{id, std::nullopt, latitude_deg * std::numbers::pi / 180,
                          longitude_deg * std::numbers::pi / 180, 0.0};
}

nv::SensorConstraints masked(double elevation_deg, double maximum_range = INFINITY) {
  nv::SensorConstraints c;
  // The angle is counted from straight down, where the horizon is at 90 degrees: a 10 degree
  // elevation mask becomes 100 degrees, stored in radians.
  c.minimum_earth_angle = std::numbers::pi / 2 + elevation_deg * std::numbers::pi / 180;
  c.maximum_range = maximum_range;
  return c;
}

// Holds four one-day orbits and four ground sites spread in latitude. GoogleTest builds a new
// fixture object for each test, so the orbits are rebuilt every time, while the Earth orientation
// tables are set up once for the suite.
class Coverage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_test_eop_tables(); }

  // The fourth orbit repeats the id of the first on a different path, so four targets can yield at
  // most three distinct covered ids.
  std::vector<Ephemeris> tables{circular("a", 6900, 0.9, 0.0, 0.0), circular("b", 7200, 1.7, 1.0, 2.0),
                                circular("c", 12000, 0.3, 2.0, 4.0), circular("a", 7000, 0.5, 3.0, 1.0)};
  // Points into tables, which therefore must be declared first and must not be resized afterwards.
  std::vector<const Ephemeris*> targets{&tables[0], &tables[1], &tables[2], &tables[3]};
  std::vector<GeodeticPosition> sites{site("equator", 0, 0), site("north", 52, -100), site("south", -35, 140),
                                      site("pole", 89.5, 10)};
};

// Access times are refined separately on the two paths; the sets and counts must agree exactly.
void expect_same(const SiteCoverage& a, const SiteCoverage& b) {
  EXPECT_EQ(a.covered_satellite_ids, b.covered_satellite_ids);
  EXPECT_EQ(a.pass_count, b.pass_count);
  // The allowance is 1e-3 per pass, because each window adds its own refinement error: 20 passes
  // allow 0.02. The floor of one keeps a nonzero tolerance when there is no pass.
  EXPECT_NEAR(a.total_access_time, b.total_access_time, 1e-3 * std::max(1.0, static_cast<double>(a.pass_count)));
  EXPECT_NEAR(a.covered_access_time, b.covered_access_time, 1e-3 * std::max(1.0, static_cast<double>(a.pass_count)));
}

}  // namespace

TEST_F(Coverage, SharedGridAndPerSitePathsAgree) {
  const nv::Transmitter transmitter{site("tx", 40, -105), 1e6, 1e8, 0.1};
  const std::vector<nv::Transmitter> transmitters{transmitter};
  const nv::BistaticLinkBudget budget{1e7, 290.0, 1e6, 2.0, 10.0, 10.0};
  // Disallowing sensor eclipse is what brings the sensor-shadow samples into the comparison.
  nv::SensorConstraints night = masked(10.0);
  night.allow_sensor_eclipse = false;
  const std::vector<std::pair<nv::SensorConstraints, nv::BistaticInputs>> cases{
      {masked(10.0), {}},
      {masked(0.0, 2500.0), {}},
      {night, {}},
      {masked(5.0), {transmitters, budget}},
  };
  std::vector<GeodeticPosition> tx_sites{transmitter.position};
  const auto plain = nv::build_shared_access_grid(targets, {}, at(0), at(DAY));
  const auto lit = nv::build_shared_access_grid(targets, tx_sites, at(0), at(DAY));
  ASSERT_TRUE(plain && lit);
  int windows = 0;
  for (const auto& [constraints, bistatic] : cases) {
    // The bistatic case needs the grid that was built with the transmitter's site; the other cases
    // use the one without it.
    const nv::SharedAccessGrid& shared = bistatic.active() ? *lit : *plain;
    for (const GeodeticPosition& s : sites) {
      // The observer and the evaluation below must be given the same grid, or null for both on the
      // per-site path.
      const auto from_shared = nv::coverage_observer(s, &shared, at(0), at(DAY));
      const auto own = nv::coverage_observer(s, nullptr, at(0), at(DAY));
      ASSERT_TRUE(from_shared && own);
      const auto a =
          nv::evaluate_site_coverage(*from_shared, constraints, targets, at(0), at(DAY), 1, &shared, bistatic);
      const auto b = nv::evaluate_site_coverage(*own, constraints, targets, at(0), at(DAY), 1, nullptr, bistatic);
      ASSERT_TRUE(a && b);
      expect_same(*a, *b);
      windows += static_cast<int>(a->pass_count);
    }
  }
  // Two empty records also compare equal, so the agreement above means something only if the 16
  // combinations really produced windows.
  EXPECT_GT(windows, 50);
}

TEST_F(Coverage, RecordsCountWindowsAndCoverByThreshold) {
  const auto observer = nv::coverage_observer(sites[1], nullptr, at(0), at(DAY));
  ASSERT_TRUE(observer);
  const auto record = [&](std::uint32_t min_observations, std::vector<const Ephemeris*> list) {
    return *nv::evaluate_site_coverage(*observer, masked(10.0), list, at(0), at(DAY), min_observations, nullptr);
  };
  // Per target alone: its window count and time.
  std::vector<SiteCoverage> alone;
  for (const Ephemeris* t : targets) alone.push_back(record(1, {t}));
  const SiteCoverage all = record(1, targets);
  std::uint32_t passes = 0;
  double total = 0.0;
  for (const auto& r : alone) {
    passes += r.pass_count;
    total += r.total_access_time;
  }
  EXPECT_EQ(all.pass_count, passes);
  // Adding per-target sums can round differently from one running sum, hence the comparison within
  // a few units in the last place.
  EXPECT_DOUBLE_EQ(all.total_access_time, total);
  // Two targets share the id "a": they count once.
  EXPECT_LE(all.covered_satellite_ids.size(), 3u);
  // Using the target's own window count as the threshold tests the boundary: n windows satisfy a
  // minimum of n, but not of n + 1.
  const std::uint32_t n = alone[1].pass_count;  // "b", a low orbit with several passes
  ASSERT_GE(n, 2u);
  EXPECT_EQ(record(n, {targets[1]}).covered_satellite_ids.size(), 1u);
  const SiteCoverage short_of = record(n + 1, {targets[1]});
  EXPECT_TRUE(short_of.covered_satellite_ids.empty());
  EXPECT_EQ(short_of.covered_access_time, 0.0);
  // The threshold decides only what counts as covered; passes and total time still include targets
  // that fall short of it.
  EXPECT_EQ(short_of.pass_count, n);
  EXPECT_EQ(short_of.total_access_time, alone[1].total_access_time);
  const SiteCoverage zero = record(0, targets);
  // With a minimum of zero no target falls short, so all access time is covered time.
  EXPECT_EQ(zero.covered_access_time, zero.total_access_time);
  EXPECT_EQ(zero.covered_satellite_ids, all.covered_satellite_ids);  // no window, never covered
  // An empty target list is a valid request that gives a default record, not an error.
  EXPECT_EQ(record(1, {}), SiteCoverage{});
}

TEST_F(Coverage, ScoresOfEachMetric) {
  // In order: covered ids, total access time, covered access time, passes. The values differ, so a
  // score read from the wrong field shows up.
  const SiteCoverage r{{"x", "y", "z"}, 1234.5, 678.25, 7};
  EXPECT_EQ(nv::coverage_score(r, nv::CoverageMetric::UniqueSatellitesCovered), 3.0);
  EXPECT_EQ(nv::coverage_score(r, nv::CoverageMetric::PassCount), 7.0);
  EXPECT_EQ(nv::coverage_score(r, nv::CoverageMetric::TotalAccessTime), 1234.5);
  EXPECT_EQ(nv::coverage_score(r, nv::CoverageMetric::MultiSensorCoverage), 3.0);
  // The score is the covered access time alone, without the satellite count mixed in.
  EXPECT_EQ(nv::coverage_score(r, nv::CoverageMetric::UniqueThenAccessTime), 678.25);
  EXPECT_EQ(nv::coverage_score(r, nv::CoverageMetric::TotalVisibilitiesThenAccessTime), 3.0);
  const SiteCoverage other{{"y", "w"}, 1.0, 0.5, 2};
  const SiteCoverage* column[] = {&r, &other};
  const nv::SiteAggregate aggregate = nv::aggregate_site_across_sensors(column);
  // The ids are merged as a set: x, y, z and w make 4, with the shared y counted once. The other
  // fields are plain sums, such as 7 + 2 = 9 passes, and all are exact in binary.
  EXPECT_EQ(aggregate.distinct_covered, 4u);
  EXPECT_EQ(aggregate.pass_count, 9u);
  EXPECT_EQ(aggregate.total_access_time, 1235.5);
  EXPECT_EQ(aggregate.covered_access_time, 678.75);
}

TEST_F(Coverage, BatchEqualsSingleSensorCallsAndSizesAreBounded) {
  // The sensors differ only in name and constraints. Initialisation is positional, so a field
  // added to Sensor ahead of the constraints would shift them.
  const std::vector<nv::Sensor> sensors{nv::Sensor{"one", {}, {}, {}, {}, {}, {}, {}, masked(10.0), {}, {}},
                                        nv::Sensor{"two", {}, {}, {}, {}, {}, {}, {}, masked(30.0, 3000.0), {}, {}}};
  const auto batch =
      nv::compute_coverage_grids(sensors, sites, targets, at(0), at(DAY), nv::CoverageMetric::TotalAccessTime, 1);
  ASSERT_TRUE(batch);
  for (std::size_t s = 0; s < sensors.size(); ++s) {
    const auto one =
        nv::compute_coverage_grid(sensors[s], sites, targets, at(0), at(DAY), nv::CoverageMetric::TotalAccessTime, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ((*batch)[s], *one);
  }
  // Different masks must give different scores; otherwise a batch that used one sensor's
  // constraints for both could go unnoticed.
  EXPECT_NE((*batch)[0].scores, (*batch)[1].scores);
  // A reversed window is refused, not scored zero at every site.
  const auto reversed =
      nv::compute_coverage_grid(sensors[0], sites, targets, at(DAY), at(0), nv::CoverageMetric::PassCount, 1);
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().to_string(), "start epoch must be <= end epoch");
  // Refused by count, before any site list of that size exists.
  const auto refusal = nv::coverage_size_refusal(3, nv::COVERAGE_MAX_PAIRS / 3 + 1);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->to_string(),
            "a coverage request of 3 sensors at 666667 sites exceeds the limit of 2000000 sensor-site pairs");
  EXPECT_FALSE(nv::coverage_size_refusal(3, nv::COVERAGE_MAX_PAIRS / 3));
  // The product of these counts does not fit in size_t, and the request must still be refused.
  EXPECT_TRUE(nv::coverage_size_refusal(std::numeric_limits<std::size_t>::max(), 2));
}
