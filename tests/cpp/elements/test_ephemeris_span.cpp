// Whether a table holds an epoch or a window as the same instant: epochs in the knots' own
// system compare as stored; epochs in another system are converted first, so that a tag inside
// the span whose instant lies outside it (and the reverse) is judged by its instant.
#include <gtest/gtest.h>

#include <vector>

#include "elements/ephemeris.hpp"
#include "elements/ephemeris_span.hpp"
#include "eop_fixtures.hpp"

using nv::CartesianState;
using nv::CartesianVector;
using nv::Ephemeris;
using nv::ModifiedJulianDate;
using nv::ReferenceFrame;
using nv::TimeSpan;
using nv::TimeSystem;

namespace {

constexpr std::int64_t SECOND = 1'000'000'000;

// Three UTC knots a minute apart on 2016-12-30 (TAI − UTC = 36 s), moving along x at 7 km/s.
Ephemeris utc_table() {
  std::vector<CartesianState> states;
  for (int k = 0; k < 3; ++k)
    states.push_back(CartesianState{ModifiedJulianDate(57752, (3600 + 60 * k) * SECOND, TimeSystem::UTC),
                                    CartesianVector{7000.0 + 0.42 * k * 1000.0, 0.0, 0.0},
                                    CartesianVector{7.0, 0.0, 0.0}, std::nullopt, ReferenceFrame::TEME});
  return *Ephemeris::from_states_placeholder_norad("span", std::move(states));
}

ModifiedJulianDate utc_at(std::int64_t seconds) { return {57752, seconds * SECOND, TimeSystem::UTC}; }

ModifiedJulianDate in(TimeSystem system, const ModifiedJulianDate& epoch) { return *epoch.to_system(system); }

}  // namespace

TEST(EphemerisSpan, EpochsInTheKnotsSystemCompareAsStored) {
  const Ephemeris table = utc_table();
  EXPECT_TRUE(nv::spans_instant(table.knots, utc_at(3600)));
  EXPECT_TRUE(nv::spans_instant(table.knots, utc_at(3720)));
  EXPECT_FALSE(nv::spans_instant(table.knots, utc_at(3600).sub_span(TimeSpan{0, 1})));
  EXPECT_FALSE(nv::spans_instant(table.knots, utc_at(3720).add_span(TimeSpan{0, 1})));
  EXPECT_FALSE(nv::spans_instant(Ephemeris{}.knots, utc_at(3600)));
  // Only start ≥ first and end ≤ last are asked.
  EXPECT_TRUE(nv::spans_instants(table.knots, utc_at(3700), utc_at(3610)));
  EXPECT_FALSE(nv::spans_instants(table.knots, utc_at(3599), utc_at(3700)));
}

TEST(EphemerisSpan, EpochsInAnotherSystemCompareAsTheSameInstant) {
  use_test_eop_tables();
  const Ephemeris table = utc_table();
  for (TimeSystem system : {TimeSystem::TAI, TimeSystem::TT, TimeSystem::GPS, TimeSystem::TDB, TimeSystem::UT1}) {
    SCOPED_TRACE(static_cast<int>(system));
    // The ends themselves, given in the other system.
    EXPECT_TRUE(nv::spans_instant(table.knots, in(system, utc_at(3600))));
    EXPECT_TRUE(nv::spans_instant(table.knots, in(system, utc_at(3720))));
    // Just outside and just inside each end.
    EXPECT_FALSE(nv::spans_instant(table.knots, in(system, utc_at(3600).sub_span(TimeSpan::from_seconds(0.1)))));
    EXPECT_TRUE(nv::spans_instant(table.knots, in(system, utc_at(3600).add_span(TimeSpan::from_seconds(0.1)))));
    EXPECT_TRUE(nv::spans_instant(table.knots, in(system, utc_at(3720).sub_span(TimeSpan::from_seconds(0.1)))));
    EXPECT_FALSE(nv::spans_instant(table.knots, in(system, utc_at(3720).add_span(TimeSpan::from_seconds(0.1)))));
    EXPECT_FALSE(nv::spans_instants(table.knots, in(system, utc_at(3599)), utc_at(3700)));
    EXPECT_FALSE(nv::spans_instants(table.knots, utc_at(3601), in(system, utc_at(3721))));
    EXPECT_TRUE(nv::spans_instants(table.knots, in(system, utc_at(3601)), in(system, utc_at(3719))));
  }
  // A TAI tag with the first knot's numbers is 36 s before it; one with the last knot's numbers
  // plus 20 s is 16 s before the last knot.
  EXPECT_FALSE(nv::spans_instant(table.knots, ModifiedJulianDate(57752, 3600 * SECOND, TimeSystem::TAI)));
  const ModifiedJulianDate late_tag(57752, 3740 * SECOND, TimeSystem::TAI);
  const auto inside = nv::epoch_within_span(table.knots, late_tag);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(*inside, utc_at(3704));
}

TEST(EphemerisSpan, TheStateWithinTheSpanIsThatOfTheInstantStampedAsAsked) {
  use_test_eop_tables();
  const Ephemeris table = utc_table();
  const ModifiedJulianDate asked(57752, 3740 * SECOND, TimeSystem::TAI);
  const auto state = nv::state_within_span(table, asked);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->epoch, asked);
  const auto same = table.state_at_epoch(utc_at(3704));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(state->position.x, same->position.x);
  // The table's own lookup of that tag answers with its last knot; the span gives nothing
  // outside.
  EXPECT_EQ(table.state_at_epoch(asked)->position.x, table.knots.back().position.x);
  EXPECT_FALSE(nv::state_within_span(table, ModifiedJulianDate(57752, 3600 * SECOND, TimeSystem::TAI)).has_value());
}

TEST(EphemerisSpan, AnEpochThatCannotBeConvertedIsOutside) {
  use_test_eop_tables();
  const Ephemeris table = utc_table();
  // Far outside the Earth-orientation tables: UT1 cannot be brought to UTC.
  const ModifiedJulianDate unconvertible(15000, 0, TimeSystem::UT1);
  EXPECT_FALSE(nv::spans_instant(table.knots, unconvertible));
  EXPECT_FALSE(nv::spans_instants(table.knots, unconvertible, utc_at(3700)));
  EXPECT_FALSE(nv::state_within_span(table, unconvertible).has_value());
}
