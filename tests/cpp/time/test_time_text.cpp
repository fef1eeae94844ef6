// ISO text, calendar components and floating forms of epochs.
#include <gtest/gtest.h>

#include <cmath>

#include "eop_fixtures.hpp"
#include "time/modified_julian_date.hpp"

namespace {

using nv::CalendarComponents;
using nv::MAX_EPOCH_DAYS;
using nv::ModifiedJulianDate;
using nv::NANOSECONDS_PER_DAY;
using nv::TimeSystem;

// No suffix means UTC, a leading plus sign and one-digit fields are accepted, and surrounding
// whitespace is trimmed, including the two-byte no-break space.
TEST(EpochText, ReadsAcceptedForms) {
  struct Case {
    const char* text;
    ModifiedJulianDate want;
  };
  // Fraction digits past the ninth are dropped, not rounded, and a second dot ends the fraction. A
  // shorter fraction is padded with zeros to nine characters, with a sign counted among them: "-5"
  // becomes -50000000 ns, which moves the epoch back into day 60309.
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", {60310, 0, TimeSystem::UTC}},
      {"2024-01-01 12:30:00.5 TAI", {60310, 45'000'500'000'000, TimeSystem::TAI}},
      {"2024-1-1T0:0:0", {60310, 0, TimeSystem::UTC}},
      {"+2024-01-01T00:00:00Z", {60310, 0, TimeSystem::UTC}},
      {"2024-01-01T00:00:00.123456789123Z", {60310, 123'456'789, TimeSystem::UTC}},
      {"2024-01-01T00:00:00.5.7Z", {60310, 500'000'000, TimeSystem::UTC}},
      {"2024-01-01T00:00:00.Z", {60310, 0, TimeSystem::UTC}},
      {"2024-01-01T00:00:00.-5Z", {60309, NANOSECONDS_PER_DAY - 50'000'000, TimeSystem::UTC}},
      {"  2024-06-01T00:00:00 GPS\n", {60462, 0, TimeSystem::GPS}},
      {"\xC2\xA0"
       "2024-06-01T00:00:00 TT",
       {60462, 0, TimeSystem::TT}},
      {"2024-06-01T00:00:00 UT1", {60462, 0, TimeSystem::UT1}},
      {"2024-06-01T00:00:00 TDB", {60462, 0, TimeSystem::TDB}},
      {"2024-06-01T00:00:00 UTC", {60462, 0, TimeSystem::UTC}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = ModifiedJulianDate::from_string_with_suffix(c.text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, c.want);
  }
}

// The parser is stricter than the calendar constructor: hour 24 and month 13 are refused here but
// carried there. Numeric offsets, lower-case system names and a doubled separator space fail too.
TEST(EpochText, RejectsMalformedText) {
  for (const char* text : {"-0001-01-01T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
                           "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00 tai", "", "2024-01-01  12:00:00",
                           "2024-01-00T00:00:00Z", "2024-01-01T00:60:00Z", "2024-01-01T00:00:61Z", "2024-01-01T00:00Z",
                           "2024-01-01T00:00:00.1234567\xC3\xA9Z", "99999999999-01-01T00:00:00Z",
                           // Days the month lacks, and second 60 anywhere but at 23:59 UTC.
                           "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
                           "2024-01-01T12:00:60Z", "2016-12-31T23:59:60 TAI"}) {
    SCOPED_TRACE(text);
    const auto read = ModifiedJulianDate::from_string_with_suffix(text);
    ASSERT_FALSE(read);
    // The expected text comes from the error's own input member, so this loop checks the wording
    // around it. The "bad" case below pins the trimming itself.
    const std::string trimmed =
        std::string(text) == "" ? "" : read.error().get_if<nv::ReferenceDataError::InvalidISOFormat>()->input;
    EXPECT_EQ(read.error().to_string(), "Invalid ISO 8601 format: " + trimmed);
  }
  // 23:59:60 UTC needs the leap-second table to tell whether the day ends with a leap second;
  // without it the text is not read as the next day either.
  EXPECT_FALSE(ModifiedJulianDate::from_string_with_suffix("2024-01-01T23:59:60Z"));
  EXPECT_TRUE(ModifiedJulianDate::from_string_with_suffix("2024-02-29T00:00:00Z"));
  EXPECT_EQ(ModifiedJulianDate::from_string_with_suffix("  bad \n").error().to_string(),
            "Invalid ISO 8601 format: bad");
  // The third argument is the text the error shows, in place of the string that was parsed.
  EXPECT_EQ(ModifiedJulianDate::parse_iso("x", TimeSystem::TT, "report").error().to_string(),
            "Invalid ISO 8601 format: report");
}

// The fraction is written with nine digits, and UTC ends in Z where the other systems end in a
// space and their name.
TEST(EpochText, WritesAndReadsBack) {
  EXPECT_EQ(ModifiedJulianDate(60310, 45'000'500'000'000, TimeSystem::TAI).to_iso(),
            "2024-01-01T12:30:00.500000000 TAI");
  EXPECT_EQ(ModifiedJulianDate(0, 0, TimeSystem::UTC).to_iso(), "1858-11-17T00:00:00.000000000Z");
  EXPECT_EQ(fmt::format("{}", ModifiedJulianDate(60310, 1, TimeSystem::GPS)), "2024-01-01T00:00:00.000000001 GPS");
  // Proleptic Gregorian in, Julian out before 1582-10-15.
  const auto y1000 = ModifiedJulianDate::from_calendar_components({1000, 1, 1}, TimeSystem::UTC);
  EXPECT_EQ(y1000.days(), -313'698);
  EXPECT_EQ(y1000.to_iso(), "0999-12-27T00:00:00.000000000Z");
  const auto oct14 = ModifiedJulianDate::from_calendar_components({1582, 10, 14}, TimeSystem::UTC);
  // This is the day before the calendar switch. The Gregorian 14 October goes in and the Julian 4
  // October comes out, ten days apart for the same day number.
  EXPECT_EQ(oct14.days(), -100'841);
  EXPECT_EQ(oct14.to_iso(), "1582-10-04T00:00:00.000000000Z");
  EXPECT_EQ(ModifiedJulianDate::from_string_with_suffix("1582-10-15T00:00:00Z")->to_iso(),
            "1582-10-15T00:00:00.000000000Z");
  // The minus sign counts towards the four-character year field, so year -50 prints as -050.
  EXPECT_EQ(ModifiedJulianDate::from_calendar_components({-50, 3, 1}, TimeSystem::TT).to_iso().substr(0, 5), "-050-");
  // Saturated epochs print saturated years.
  EXPECT_TRUE(ModifiedJulianDate::max(TimeSystem::UTC).to_iso().starts_with("2147483647-"));
  EXPECT_TRUE(ModifiedJulianDate::min(TimeSystem::UTC).to_iso().starts_with("-2147483648-"));
  // Round trip over a spread of days from 1582-10-15 on.
  for (std::int64_t days = -100'840; days < 3'000'000; days += 9'973) {
    // The nanoseconds are derived from the day, so each step also tests a different time of day.
    const ModifiedJulianDate e(days, std::abs(days * 7'777'777) % NANOSECONDS_PER_DAY, TimeSystem::TDB);
    EXPECT_EQ(*ModifiedJulianDate::from_string_with_suffix(e.to_iso()), e);
  }
}

// Out-of-range fields carry instead of failing: hour 24 is the next midnight, -1 ns is the last
// nanosecond of the day before, and month 13 is January of the next year. The extreme values must
// reach the range limits rather than overflow while the fields are summed.
TEST(EpochCalendar, CompositionCarriesAndSaturates) {
  const auto compose = [](CalendarComponents c) {
    return ModifiedJulianDate::from_calendar_components(c, TimeSystem::UTC);
  };
  EXPECT_EQ(compose({2024, 1, 1, 24, 0, 0, 0}), ModifiedJulianDate(60311, 0, TimeSystem::UTC));
  EXPECT_EQ(compose({2024, 1, 1, 0, 0, 0, -1}), ModifiedJulianDate(60309, NANOSECONDS_PER_DAY - 1, TimeSystem::UTC));
  EXPECT_EQ(compose({2024, 13, 1}), compose({2025, 1, 1}));
  EXPECT_EQ(compose({2024, 1, 1, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX}),
            ModifiedJulianDate::max(TimeSystem::UTC));
  EXPECT_EQ(compose({2024, 1, 1, INT64_MIN, 0, 0, 0}), ModifiedJulianDate::min(TimeSystem::UTC));
  // 45,296 s is 12 h, 34 min and 56 s, and the remaining nanoseconds stay in their own field.
  const auto c = ModifiedJulianDate(60310, 45'296'789'000'123, TimeSystem::UTC).to_calendar_components();
  EXPECT_EQ(c, (CalendarComponents{2024, 1, 1, 12, 34, 56, 789'000'123}));
}

// The day is the floor of the value and the rest becomes nanoseconds: -0.25 is day -1 plus 0.75 of
// a day, or 64,800 s. NaN gives day 0, and values out of range saturate.
TEST(EpochFloat, FloatingForms) {
  EXPECT_EQ(ModifiedJulianDate::from_float(60000.5, TimeSystem::UT1),
            ModifiedJulianDate(60000, 43'200'000'000'000, TimeSystem::UT1));
  EXPECT_EQ(ModifiedJulianDate::from_float(std::nan(""), TimeSystem::TT), ModifiedJulianDate(0, 0, TimeSystem::TT));
  EXPECT_EQ(ModifiedJulianDate::from_float(1e30, TimeSystem::TT), ModifiedJulianDate::max(TimeSystem::TT));
  EXPECT_EQ(ModifiedJulianDate::from_float(-HUGE_VAL, TimeSystem::TT), ModifiedJulianDate::min(TimeSystem::TT));
  EXPECT_EQ(ModifiedJulianDate::from_float(-0.25, TimeSystem::TT),
            ModifiedJulianDate(-1, 64'800'000'000'000, TimeSystem::TT));
  // A fraction that rounds up to a whole day carries.
  EXPECT_EQ(ModifiedJulianDate::from_float(-1e-20, TimeSystem::TT), ModifiedJulianDate(0, 0, TimeSystem::TT));
  EXPECT_EQ(ModifiedJulianDate::from_saal_ds50(1.0, TimeSystem::UTC), ModifiedJulianDate(33282, 0, TimeSystem::UTC));
  EXPECT_EQ(ModifiedJulianDate::from_gps_seconds(0.0), ModifiedJulianDate(44244, 0, TimeSystem::GPS));
  // Day of year counts from 1, so 1.5 is noon on 1 January. The reverse call returns a two-digit
  // year.
  const auto doy = ModifiedJulianDate::from_year_doy(2024, 1.5, TimeSystem::UTC);
  EXPECT_EQ(doy, ModifiedJulianDate(60310, 43'200'000'000'000, TimeSystem::UTC));
  EXPECT_EQ(doy.to_yydoy(), (std::pair<std::int32_t, double>{24, 1.5}));
  // A Julian date is the MJD plus 2400000.5, and a Julian century is 36,525 days.
  EXPECT_EQ(ModifiedJulianDate(51544, 43'200'000'000'000, TimeSystem::TT).as_julian_date(), 2451545.0);
  EXPECT_EQ(ModifiedJulianDate(51544 + 36525, 43'200'000'000'000, TimeSystem::TT).as_julian_centuries_past_j2000(),
            1.0);
  EXPECT_EQ(ModifiedJulianDate::from_calendar_components({1999, 12, 31}, TimeSystem::UTC).to_yydoy(),
            (std::pair<std::int32_t, double>{99, 365.0}));
}

// Local solar time is the UTC hour plus longitude / 15, wrapped into one day.
TEST(EpochFloat, DayOfYearAndLocalSolarTime) {
  use_test_eop_tables();
  const ModifiedJulianDate noon(60310, 43'200'000'000'000, TimeSystem::UTC);
  // At 90 degrees west noon becomes 6 h, while the day of year stays at the UTC value of 1.5.
  const auto west = noon.day_of_year_and_local_solar_time(-90.0);
  ASSERT_TRUE(west);
  EXPECT_EQ(*west, (std::pair<double, double>{1.5, 6.0}));
  // 200 degrees adds 13.33 h to noon; 25.33 h passes midnight and wraps to 1.33 h.
  EXPECT_NEAR(noon.day_of_year_and_local_solar_time(200.0)->second, 12.0 + 200.0 / 15.0 - 24.0, 1e-12);
  // TAI is converted to UTC first (37 s earlier on the UTC clock).
  const auto tai = ModifiedJulianDate(60310, 43'237'000'000'000, TimeSystem::TAI).day_of_year_and_local_solar_time(0.0);
  EXPECT_EQ(tai->second, 12.0);
  // The conversion to UTC needs the leap-second table, so an epoch before its first entry returns
  // the lookup error.
  const auto before_table = ModifiedJulianDate(30000, 0, TimeSystem::TAI).day_of_year_and_local_solar_time(0.0);
  ASSERT_FALSE(before_table);
  EXPECT_NE(before_table.error().get_if<nv::ReferenceDataError::LeapSecondsEntryNotFound>(), nullptr);
}

}  // namespace
