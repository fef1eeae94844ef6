// Time-system conversion against the fixture tables (tests/data/eop).
#include <gtest/gtest.h>

#include "eop_fixtures.hpp"
#include "time/modified_julian_date.hpp"

namespace {

using nv::ModifiedJulianDate;
using nv::ReferenceDataError;
using nv::TimeSystem;

// SetUpTestSuite runs once, before the first test of the suite, so the tests below share one
// loaded set of fixture tables.
class TimeConversion : public testing::Test {
 protected:
  static void SetUpTestSuite() { use_test_eop_tables(); }
};

// Converts and records a non-fatal failure if that does not work. It then hands back the input, so
// the calling test runs on; since the input keeps its own time system, a comparison with an epoch
// of another system fails as well.
ModifiedJulianDate convert(ModifiedJulianDate e, TimeSystem target) {
  auto out = e.to_system(target);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
  return out.value_or(e);
}

// TT is TAI plus 32.184 s and TAI is GPS plus 19 s.
TEST_F(TimeConversion, FixedOffsets) {
  EXPECT_EQ(convert({60000, 0, TimeSystem::TAI}, TimeSystem::TT),
            ModifiedJulianDate(60000, 32'184'000'000, TimeSystem::TT));
  // 86,390 s plus 19 s is 86,409 s, which carries into the next day and leaves 9 s.
  EXPECT_EQ(convert({60000, 86'390'000'000'000, TimeSystem::GPS}, TimeSystem::TAI),
            ModifiedJulianDate(60001, 9'000'000'000, TimeSystem::TAI));
  // This route applies both offsets: 51.184 s less 32.184 s less 19 s is exactly midnight.
  EXPECT_EQ(convert({60000, 51'184'000'000, TimeSystem::TT}, TimeSystem::GPS),
            ModifiedJulianDate(60000, 0, TimeSystem::GPS));
}

TEST_F(TimeConversion, LeapSecondBoundary) {
  struct Case {
    ModifiedJulianDate from;
    TimeSystem to;
    ModifiedJulianDate want;
  };
  // TAI minus UTC steps from 36 s to 37 s at the start of day 57754. Half a second before that,
  // 86,399.5 s plus 36 s gives 35.5 s of the next TAI day; at midnight the offset is already 37 s.
  // TT adds 32.184 s more, hence 69.184 s.
  const Case cases[] = {
      {{57754, 0, TimeSystem::UTC}, TimeSystem::TAI, {57754, 37'000'000'000, TimeSystem::TAI}},
      {{57753, 86'399'500'000'000, TimeSystem::UTC}, TimeSystem::TAI, {57754, 35'500'000'000, TimeSystem::TAI}},
      {{57754, 37'500'000'000, TimeSystem::TAI}, TimeSystem::UTC, {57754, 500'000'000, TimeSystem::UTC}},
      // Inside the inserted second the guesses alternate; the sixth is kept.
      {{57754, 36'500'000'000, TimeSystem::TAI}, TimeSystem::UTC, {57754, 500'000'000, TimeSystem::UTC}},
      {{57754, 36'000'000'000, TimeSystem::TAI}, TimeSystem::UTC, {57754, 0, TimeSystem::UTC}},
      {{57754, 37'000'000'000, TimeSystem::TAI}, TimeSystem::UTC, {57754, 0, TimeSystem::UTC}},
      {{57754, 0, TimeSystem::UTC}, TimeSystem::TT, {57754, 69'184'000'000, TimeSystem::TT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.debug_string());
    EXPECT_EQ(convert(c.from, c.to), c.want);
  }
}

// Day 10 lies before the first leap-second entry, so a conversion that looked up a table before
// comparing the systems would fail here.
TEST_F(TimeConversion, SameSystemTouchesNothing) {
  const ModifiedJulianDate e(10, 5, TimeSystem::UT1);  // far outside every table
  for (TimeSystem s : nv::ALL_TIME_SYSTEMS) {
    const ModifiedJulianDate x(10, 5, s);
    EXPECT_EQ(convert(x, s), x);
  }
  EXPECT_EQ(e.to_system(TimeSystem::UT1), e);
}

// These calls use to_system directly, because convert would report the expected errors as test
// failures.
TEST_F(TimeConversion, TablesBoundTheirRoutes) {
  const ModifiedJulianDate early(30000, 0, TimeSystem::UTC);
  // The error carries the requested MJD first and the table's earliest MJD second.
  EXPECT_EQ(early.to_system(TimeSystem::TAI).error(),
            ReferenceDataError(ReferenceDataError::LeapSecondsEntryNotFound{30000.0, 37300.0}));
  // UT1 needs the finals table, which covers 57690..57810 only.
  const auto ut1 = ModifiedJulianDate(60000, 0, TimeSystem::UTC).to_system(TimeSystem::UT1);
  ASSERT_FALSE(ut1);
  EXPECT_TRUE(ut1.error().is<ReferenceDataError::FinalsIndexOutOfBounds>());
  // TT <-> TDB uses no table.
  EXPECT_TRUE(ModifiedJulianDate(30000, 0, TimeSystem::TT).to_system(TimeSystem::TDB));
}

// At J2000 TDB is behind TT by about 99,307 ns, so 43,200 s becomes 43,199.999900693 s. The way
// back must restore the TT epoch to the nanosecond. The series takes a Julian date: 2451545.0 is
// MJD 51544.5.
TEST_F(TimeConversion, TdbAtJ2000) {
  const ModifiedJulianDate tt(51544, 43'200'000'000'000, TimeSystem::TT);
  const ModifiedJulianDate tdb = convert(tt, TimeSystem::TDB);
  EXPECT_EQ(tdb, ModifiedJulianDate(51544, 43'199'999'900'693, TimeSystem::TDB));
  EXPECT_EQ(convert(tdb, TimeSystem::TT), tt);
  EXPECT_NEAR(nv::tdb_minus_tt_series_ns(2451545.0), -99307.2, 0.05);
}

// Near the ends of the day range the shift must not push an epoch outside it. Far from J2000, at
// minus a billion days, the offset must still stay within a second; both operands there are TDB,
// so the subtraction needs no table.
TEST_F(TimeConversion, TdbClampsAtTheRangeEnds) {
  const auto top = ModifiedJulianDate::max(TimeSystem::TT).tt_to_tdb();
  EXPECT_EQ(top.time_system(), TimeSystem::TDB);
  EXPECT_EQ(top.days(), nv::MAX_EPOCH_DAYS);
  const auto bottom = ModifiedJulianDate::min(TimeSystem::TT).tt_to_tdb();
  EXPECT_EQ(bottom.days() >= -nv::MAX_EPOCH_DAYS, true);
  EXPECT_LE(std::abs((ModifiedJulianDate(-1'000'000'000, 0, TimeSystem::TT).tt_to_tdb() -
                      ModifiedJulianDate(-1'000'000'000, 0, TimeSystem::TDB))
                         .in_seconds()),
            1.0);
}

TEST_F(TimeConversion, EveryRouteRoundTrips) {
  // Inside the finals fixture and away from the leap second every pair of systems round-trips.
  const ModifiedJulianDate start(57720, 12'345'678'901'234, TimeSystem::UTC);
  // The first conversion puts the start epoch in the source system, then each target is visited
  // and left again. Equality is exact, so a route that loses a single nanosecond fails.
  for (TimeSystem from : nv::ALL_TIME_SYSTEMS) {
    const ModifiedJulianDate a = convert(start, from);
    for (TimeSystem to : nv::ALL_TIME_SYSTEMS) {
      SCOPED_TRACE(testing::Message() << int(from) << "->" << int(to));
      const ModifiedJulianDate b = convert(a, to);
      EXPECT_EQ(b.time_system(), to);
      EXPECT_EQ(convert(b, from), a);
    }
  }
}

// On day 57720 the offset is 36 s, so both epochs are the same instant and the difference is zero
// in either order.
TEST_F(TimeConversion, MixedSystemSubtraction) {
  const ModifiedJulianDate utc(57720, 0, TimeSystem::UTC);
  const ModifiedJulianDate tai(57720, 36'000'000'000, TimeSystem::TAI);
  EXPECT_EQ(utc - tai, (nv::TimeSpan{0, 0}));
  EXPECT_EQ(tai - utc, (nv::TimeSpan{0, 0}));
  const ModifiedJulianDate early(30000, 0, TimeSystem::UTC);
  // Both forms meet the same missing table entry: difference returns it as an error, while the
  // minus operator throws and appends the cause to its message.
  EXPECT_FALSE(tai.difference(early));
  try {
    (void)(tai - early);
    FAIL() << "expected a failure";
  } catch (const nv::EpochSubtractionError& error) {
    EXPECT_STREQ(error.what(),
                 "ModifiedJulianDate subtraction across time systems requires the EOP / leap-second tables to be "
                 "loaded and to cover the epoch; use `difference` to recover from the missing-EOP case, or load "
                 "the tables before subtracting mixed-system epochs: LeapSecondsEntryNotFound { utc_mjd: 30000.0, "
                 "min_mjd: 37300.0 }");
  }
}

}  // namespace
