// Horizon states of a satellite seen from a site and the bisection of elevation crossings on a
// satellite, propagated and cached.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "eop_fixtures.hpp"
#include "events/horizon/horizon_access.hpp"

namespace {

using nv::ModifiedJulianDate;
using nv::Satellite;
using nv::TimeSpan;
using nv::TimeSystem;

const ModifiedJulianDate START(57755, 0, TimeSystem::UTC);

std::string with_checksum(std::string line) {
  int sum = 0;
  for (std::size_t i = 0; i < 68; ++i) sum += std::isdigit(line[i]) ? line[i] - '0' : line[i] == '-' ? 1 : 0;
  line.resize(68);
  return line + static_cast<char>('0' + sum % 10);
}

Satellite leo() {
  auto tle = nv::TLE::parse_entry(
      std::nullopt, with_checksum("1 25544U 98067A   17001.50000000  .00002182  00000-0  40864-4 0  9990"),
      with_checksum("2 25544  51.6415 138.4320 0006317  69.9862  25.2906 15.54225995 20100"));
  EXPECT_TRUE(tle.has_value());
  return Satellite::from_tle(*tle);
}

const nv::GeodeticPosition SITE =
    nv::GeodeticPosition::at(-31.95 * std::numbers::pi / 180, 115.86 * std::numbers::pi / 180, 0.02);

// The first one-minute bracket of the day in which the satellite rises through `threshold`.
std::pair<ModifiedJulianDate, ModifiedJulianDate> first_rise(Satellite& satellite, double threshold) {
  ModifiedJulianDate previous = START;
  bool was_above = true;
  for (int minute = 0; minute <= 1440; ++minute) {
    const auto epoch = START + TimeSpan::from_seconds(60.0 * minute);
    const auto state = nv::horizon_state_of_propagated_target_at(SITE, satellite, epoch);
    EXPECT_TRUE(state.has_value());
    const bool above = threshold <= state->elements().elevation;
    if (above && !was_above) return {previous, epoch};
    was_above = above;
    previous = epoch;
  }
  ADD_FAILURE() << "no rise in a day";
  return {START, START};
}

}  // namespace

TEST(RefineElevationCrossingOnSatellite, PropagatedAndCachedTimeTheSameCrossing) {
  use_test_eop_tables();
  Satellite satellite = leo();
  const double threshold = 0.1;
  const auto [lo, hi] = first_rise(satellite, threshold);
  const auto rise = nv::refine_elevation_crossing(SITE, satellite, lo, hi, false, threshold);
  ASSERT_TRUE(rise.has_value()) << rise.error().message();
  // Twenty halvings of a minute: the crossing lies within 60 s / 2^20 of the result.
  const TimeSpan step = TimeSpan::from_seconds(60.0 / (1 << 20));
  const auto before = nv::horizon_state_of_propagated_target_at(SITE, satellite, *rise - step);
  const auto after = nv::horizon_state_of_propagated_target_at(SITE, satellite, *rise + step);
  EXPECT_LT(before->elements().elevation, threshold);
  EXPECT_GE(after->elements().elevation, threshold);

  // The cached twin with the sample states cached, and with no cache, agree to the nanosecond.
  nv::EpochStateCache cache;
  for (const auto& epoch : {lo, hi}) {
    cache.emplace(nv::epoch_cache_key(epoch), *satellite.state_at_epoch(epoch, nv::ReferenceFrame::TEME));
  }
  EXPECT_EQ(nv::refine_elevation_crossing_cached(SITE, satellite, &cache, lo, hi, false, threshold), rise);
  EXPECT_EQ(nv::refine_elevation_crossing_cached(SITE, satellite, nullptr, lo, hi, false, threshold), rise);
  // A setting search over a rising bracket moves the opposite end for each sample, so it runs
  // off to one end of the bracket instead of to the crossing.
  const auto setting = nv::refine_elevation_crossing(SITE, satellite, lo, hi, true, threshold);
  ASSERT_TRUE(setting.has_value());
  const double from_lo = (*setting - lo).in_seconds(), to_hi = (hi - *setting).in_seconds();
  EXPECT_LT(std::min(from_lo, to_hi), 1e-4);
  EXPECT_GT(std::min((*rise - lo).in_seconds(), (hi - *rise).in_seconds()), 1e-4);
}

TEST(RefineElevationCrossingOnSatellite, FailuresAndTinyBrackets) {
  use_test_eop_tables();
  Satellite stateless;
  const std::string missing = stateless.missing_source_error().to_string();
  const auto state = nv::horizon_state_of_propagated_target_at(SITE, stateless, START);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().message(), missing);
  const auto cached = nv::horizon_state_of_cached_target_at(SITE, stateless, nullptr, START);
  ASSERT_FALSE(cached.has_value());
  EXPECT_EQ(cached.error().message(), missing);
  const auto refined =
      nv::refine_elevation_crossing(SITE, stateless, START, START + TimeSpan::from_seconds(60.0), false, 0.0);
  ASSERT_FALSE(refined.has_value());
  EXPECT_EQ(refined.error().message(), missing);
  // A bracket one nanosecond wide returns at once, without asking the satellite.
  const auto tiny = nv::refine_elevation_crossing(SITE, stateless, START, START + TimeSpan{0, 1}, false, 0.0);
  ASSERT_TRUE(tiny.has_value());
  const auto next = START + TimeSpan{0, 1};
  EXPECT_TRUE(*tiny == START || *tiny == next);
}

TEST(HorizonStateCache, KeysIgnoreTheTimeSystemAndHitOnlyExactEpochs) {
  const ModifiedJulianDate utc(57755, 60'000'000'000, TimeSystem::UTC), tai(57755, 60'000'000'000, TimeSystem::TAI);
  EXPECT_EQ(nv::epoch_cache_key(utc), nv::epoch_cache_key(tai));
  EXPECT_NE(nv::epoch_cache_key(utc), nv::epoch_cache_key(ModifiedJulianDate(57755, 0, TimeSystem::UTC)));
}
