// The pool statistic and the family reducers of the sensor audits on hand-made samples.
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/constants.hpp"
#include "ingestion/audit_sample.hpp"
#include "ingestion/audit_statistics.hpp"

namespace nv {
namespace {

// Checks the median and median absolute deviation of a pool, then the reducers that sort audit
// samples into counts and named fields. One hand-made sample set goes through the radar, optical,
// doa and antenna reducers, so each picks its own fields from the same residuals.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

TEST(AuditPoolStatistics, MedianAndMedianAbsoluteDeviationOfTheFiniteValues) {
  struct Case {
    std::vector<double> values;
    std::optional<double> bias;
    std::optional<double> mad;
  };
  // Second row: the finite values 10, 3, 1, 2 have median 2.5 and deviations 7.5, 0.5, 0.5, 1.5,
  // whose median is 1. With no finite value left, both results are absent, not zero.
  const std::vector<Case> cases = {
      {{1, 2, 3, 10}, 2.5, 1.0},  // deviations 1.5, 0.5, 0.5, 7.5
      {{10, NaN, 3, INF, 1, -INF, 2}, 2.5, 1.0},
      {{NaN, NaN}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
      {{-4, -1, -2}, -2.0, 1.0},  // signed bias
      {{5}, 5.0, 0.0},
  };
  for (const Case& c : cases) {
    const auto [bias, mad] = pool_statistics(c.values);
    EXPECT_EQ(bias, c.bias);
    EXPECT_EQ(mad, c.mad);
  }
}

// Time and angle are derived from range, so expected values follow from it and a NaN range makes
// all three NaN.
AuditSample correlated(const char* satellite, double range, std::optional<double> delay) {
  ObservationResidual residual;
  residual.range = range;
  residual.time = 2.0 * range;
  residual.angle = range * 1e-3;
  return {delay, residual, "A", satellite, ModifiedJulianDate(57754, 0, TimeSystem::UTC)};
}

TEST(AuditReducers, PoolsFollowTheFieldTable) {
  std::vector<AuditSample> samples = {correlated("s1", 1.0, 4.0), correlated("s2", 3.0, std::nullopt),
                                      correlated("s1", NaN, std::nullopt)};
  // No residual and no satellite: this one counts as uncorrelated, yet its delay still enters the
  // delay pool.
  samples.push_back({6.0, std::nullopt, "A", std::nullopt, ModifiedJulianDate(57754, 0, TimeSystem::UTC)});
  // Pointers are taken only after the last push_back, since a reallocation would leave them
  // dangling.
  std::vector<const AuditSample*> refs;
  for (const AuditSample& s : samples) refs.push_back(&s);

  const SensorAuditStats radar = reduce_radar_samples(refs);
  EXPECT_EQ(
      (std::vector<std::uint64_t>{radar.correlated_count, radar.uncorrelated_count, radar.observed_satellite_count}),
      (std::vector<std::uint64_t>{3, 1, 2}));
  ASSERT_EQ(radar.fields.size(), 5u);
  EXPECT_EQ(radar.fields[0].name, "range");
  EXPECT_EQ(radar.fields[0].bias, 2.0);                                   // NaN left out
  EXPECT_EQ(radar.fields[1].bias, std::nullopt);                          // no range rate measured
  // Angles 1e-3 and 3e-3 have the median 2e-3 rad.
  EXPECT_DOUBLE_EQ(*radar.fields[2].bias, 2e-3 * constants::RAD_TO_DEG);  // degrees
  EXPECT_EQ(radar.fields[4].name, "ingest_delay");
  EXPECT_EQ(radar.fields[4].bias, 5.0);  // correlated and uncorrelated delays alike
  EXPECT_FALSE(radar.last_epoch);

  const SensorAuditStats optical = reduce_optical_samples(refs);
  EXPECT_EQ(optical.fields[0].name, "time");
  EXPECT_EQ(optical.fields[0].bias, 4.0);  // 2 and 6; the NaN range gave a NaN time
  const SensorAuditStats doa = reduce_doa_samples(refs);
  ASSERT_EQ(doa.fields.size(), 2u);
  EXPECT_EQ(doa.fields[0].bias, std::nullopt);
  EXPECT_EQ(reduce_antenna_samples(refs).fields.size(), 6u);
}

}  // namespace
}  // namespace nv
