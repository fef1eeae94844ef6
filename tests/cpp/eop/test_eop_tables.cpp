// Reference tables: finals, leap seconds, space weather, solar indices and DTC, parsed from
// text (the process-wide loaders are exercised by the conversion tests and in subprocesses).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "eop/detail/text_lines.hpp"
#include "eop/finals.hpp"
#include "eop_fixtures.hpp"
#include "eop/leap_seconds.hpp"
#include "eop/solar_indices.hpp"
#include "eop/space_weather.hpp"

namespace {

using nv::ReferenceDataError;
namespace eop = nv::eop;

// Reads in binary mode so that the bytes reach the parser unchanged. A fixture that cannot be
// opened yields an empty string, which shows up later, for example as a wrong row count.
std::string fixture(const char* name) {
  std::ifstream in(std::string(NORVANE_TEST_DATA) + "/eop/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A finals row with the given values in their byte ranges (185 bytes wide).
std::string finals_line(std::string_view mjd, double x, double y, double ut1, std::optional<double> dpsi = 0.0,
                        std::optional<double> deps = 0.0, std::size_t width = 185) {
  // Seven date characters plus 178 blanks make the 185 bytes of a full row; a column that is not
  // filled in below stays blank.
  std::string line = "23 2 25" + std::string(178, ' ');
  const auto put = [&](std::size_t begin, std::size_t end, const std::string& text) {
    // Text is right-justified against the end of its range. The start is not enforced, so text
    // longer than the range would overwrite the column to its left.
    line.replace(end - text.size(), text.size(), text);
    (void)begin;
  };
  put(7, 15, std::string(mjd));
  put(18, 27, fmt::format("{:9.6f}", x));
  put(27, 36, fmt::format("{:9.6f}", 0.000027));
  put(37, 46, fmt::format("{:9.6f}", y));
  put(46, 55, fmt::format("{:9.6f}", 0.000029));
  put(58, 68, fmt::format("{:10.7f}", ut1));
  put(68, 78, fmt::format("{:10.7f}", 0.0000095));
  // An empty optional leaves the nine bytes blank, which is how the tests make a row without a
  // nutation value.
  if (dpsi) put(97, 106, fmt::format("{:9.3f}", *dpsi));
  put(106, 115, fmt::format("{:9.3f}", 0.106));
  if (deps) put(116, 125, fmt::format("{:9.3f}", *deps));
  put(125, 134, fmt::format("{:9.3f}", 0.035));
  // A smaller width cuts off the trailing columns. It must come after the columns are written,
  // since they are placed by offsets into the full row.
  line.resize(width);
  return line;
}

// Rows whose values grow linearly with the day.
std::string linear_finals(int first, int count) {
  // Expected values at fractional days can be worked out by hand from these slopes: 2.5 days after
  // the first row UT1-UTC is 0.3 - 0.00025 s. A row takes 186 bytes with its newline, which
  // TextRulesPerFormat relies on to cut between rows.
  std::string text;
  for (int k = 0; k < count; ++k) {
    text += finals_line(fmt::format("{}.00", first + k), 0.1 + 0.001 * k, 0.2 - 0.002 * k, 0.3 - 0.0001 * k, -50.0 + k,
                        -5.0 - 0.5 * k) +
            "\n";
  }
  return text;
}

// ---- finals -------------------------------------------------------------------------------

TEST(Finals, FixtureLoadsConsecutiveDays) {
  const auto t2000 = eop::parse_finals_2000_text(fixture("finals.2000"));
  ASSERT_TRUE(t2000) << t2000.error().to_string();
  EXPECT_EQ(t2000->first_mjd, 57690);
  EXPECT_EQ(t2000->last_mjd, 57810);
  // Both ends are included: 57810 - 57690 + 1 = 121 rows.
  EXPECT_EQ(t2000->rows.size(), 121u);
  const auto t1980 = eop::parse_finals_1980_text(fixture("finals.1980"), true);
  ASSERT_TRUE(t1980) << t1980.error().to_string();
  EXPECT_EQ(t1980->rows.size(), 121u);
  // 2016-12-31 (57753): UT1-UTC just before the leap second, as published.
  const auto row = eop::finals_2000_interpolate(*t2000, eop::UtcDay::from_mjd(57753.0), true);
  ASSERT_TRUE(row);
  // Exact equality is intended: a whole day returns its row without interpolation, here -0.4077601
  // s in nanoseconds.
  EXPECT_EQ(row->ut1_utc_ns, -407'760'100.0);
}

TEST(Finals, RowUnitsAndLenientNutation) {
  const auto row = eop::parse_finals_2000_line(finals_line("60000.00", 1.0, -0.5, 0.1234567, 648.0, std::nullopt));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->mjd, 60000);
  // Seconds become nanoseconds, so 0.1234567 s is 123,456,700 ns. Pole coordinates go from
  // arcseconds to radians, where one arcsecond is pi/648000, and dX goes from milliarcseconds to
  // radians.
  EXPECT_EQ(row->fields.ut1_utc_ns, 123'456'700.0);
  EXPECT_DOUBLE_EQ(row->fields.polar_x, M_PI / 648000.0);
  EXPECT_DOUBLE_EQ(row->fields.dx, 648.0 * 0.001 * 4.84813681109536e-6);
  EXPECT_EQ(row->fields.dy, 0.0);  // blank column
  EXPECT_EQ(row->fields.dy_error_mas, 0.035);
  // An 80-byte row has no dX/dY columns at all.
  const auto short_row = eop::parse_finals_2000_line(finals_line("60000.00", 1.0, -0.5, 0.1, 1.0, 1.0, 80));
  ASSERT_TRUE(short_row);
  // The offsets passed in were 1.0, so the zero comes from the missing columns: they start at byte
  // 97, past the 80 bytes kept, while UT1-UTC ends at byte 68 and survives.
  EXPECT_EQ(short_row->fields.dx, 0.0);
  EXPECT_EQ(short_row->fields.dx_error_mas, 0.0);
}

TEST(Finals, RowErrors) {
  const std::string blank_nutation = finals_line("60000.00", 0.1, 0.2, 0.3, std::nullopt);
  const std::string fractional = finals_line("60000.50", 0.1, 0.2, 0.3);
  const std::string bad_mjd = finals_line("6x000.00", 0.1, 0.2, 0.3);
  std::string bad_x = finals_line("60000.00", 0.1, 0.2, 0.3);
  // Bytes 20 to 22 lie inside the polar x range, 18 to 27, so the error must name that column and
  // not a neighbour.
  bad_x.replace(20, 3, "abc");
  // The 1980 format requires its nutation columns. A blank one is reported with its nine spaces
  // and the full row, whereas the 2000 format reads a blank as zero.
  EXPECT_EQ(eop::parse_finals_1980_line(blank_nutation).error(),
            ReferenceDataError(
                ReferenceDataError::UnableToParseFinalsFloat{"Delta Psi", std::string(9, ' '), blank_nutation}));
  EXPECT_EQ(eop::parse_finals_1980_line(fractional).error(),
            ReferenceDataError(ReferenceDataError::FinalsLineContainsMJDFloat{fractional}));
  EXPECT_TRUE(eop::parse_finals_2000_line(fractional).error().is<ReferenceDataError::FinalsLineContainsMJDFloat>());
  EXPECT_EQ(eop::parse_finals_1980_line(bad_mjd).error(),
            ReferenceDataError(ReferenceDataError::UnableToParseFinalsFloat{"MJD", "6x000.00", bad_mjd}));
  EXPECT_EQ(
      eop::parse_finals_1980_line(bad_x).error().get_if<ReferenceDataError::UnableToParseFinalsFloat>()->float_name,
      "Polar X");
  // A multi-byte character straddling a range is an unparsable row, quoted as valid text.
  std::string damaged = finals_line("60000.00", 0.1, 0.2, 0.3);
  // Byte 26 is the last of polar x and byte 27 the first of its error column, so cutting out
  // either field leaves half a character.
  damaged.replace(26, 2, "\xC3\xA9");
  const auto error = eop::parse_finals_1980_line(damaged);
  ASSERT_FALSE(error);
  // EF BF BD is the UTF-8 replacement character, standing in the message for the half character.
  EXPECT_NE(error.error().to_string().find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(Finals, NonFiniteValuesAreUnreadable) {
  // "nan" and "inf" parse as numbers; a table holding them would answer every lookup near them
  // with NaN, so they are refused as any unparsable field is.
  const double nan = std::nan(""), inf = HUGE_VAL;
  const struct {
    std::string line;
    const char* field;
  } cases[] = {{finals_line("60000.00", nan, 0.2, 0.3), "Polar X"},
               {finals_line("60000.00", 0.1, -inf, 0.3), "Polar Y"},
               {finals_line("60000.00", 0.1, 0.2, inf), "UT1-UTC"},
               {finals_line("60000.00", 0.1, 0.2, 0.3, 0.0, nan), "Delta Epsilon"}};
  for (const auto& c : cases) {
    const auto row_1980 = eop::parse_finals_1980_line(c.line);
    ASSERT_FALSE(row_1980) << c.line;
    EXPECT_EQ(row_1980.error().get_if<ReferenceDataError::UnableToParseFinalsFloat>()->float_name, c.field);
    const auto row_2000 = eop::parse_finals_2000_line(c.line);
    // The string_view makes this a comparison of characters; comparing the two char pointers
    // directly would compare addresses.
    if (std::string_view(c.field) == "Delta Epsilon") {
      // The 2000A nutation columns are optional: an unreadable one reads as a blank one.
      ASSERT_TRUE(row_2000);
      EXPECT_EQ(row_2000->fields.dy, 0.0);
    } else {
      ASSERT_FALSE(row_2000) << c.line;
      EXPECT_EQ(row_2000.error().get_if<ReferenceDataError::UnableToParseFinalsFloat>()->float_name, c.field);
    }
  }
}

TEST(Finals, TextRulesPerFormat) {
  const std::string rows = linear_finals(60000, 3);
  // Two rows of 186 bytes end at offset 372, so the short line lands exactly between the second
  // and the third row.
  const std::string with_short_third = rows.substr(0, 2 * 186) + "short line\n" + rows.substr(2 * 186);
  // With the flag set, reading ends at the first short line and keeps two rows; without it the
  // short line is skipped and the third row still counts.
  EXPECT_EQ(eop::parse_finals_1980_text(with_short_third, true)->rows.size(), 2u);
  EXPECT_EQ(eop::parse_finals_1980_text(with_short_third, false)->rows.size(), 3u);
  // finals.2000 drops bad rows silently ...
  const std::string with_bad = rows + finals_line("60003.50", 0.1, 0.2, 0.3) + "\n" + linear_finals(60003, 1);
  // Dropping the 60003.50 row leaves 60002 followed by 60003, so the days are still consecutive
  // and the table is accepted.
  EXPECT_EQ(eop::parse_finals_2000_text(with_bad)->last_mjd, 60003);
  EXPECT_TRUE(eop::parse_finals_1980_text(with_bad).error().is<ReferenceDataError::FinalsLineContainsMJDFloat>());
  // ... but both refuse a missing day instead of shifting every later row.
  const std::string gap = linear_finals(60000, 1) + linear_finals(60002, 2);
  // The error carries the day that did not fit, 60002, and the range read up to then, which is
  // just 60000.
  const ReferenceDataError gap_error = ReferenceDataError::FinalsIndexOutOfBounds{60002.0, 60000, 60000};
  EXPECT_EQ(eop::parse_finals_2000_text(gap).error(), gap_error);
  EXPECT_EQ(eop::parse_finals_1980_text(gap).error(), gap_error);
  const std::string backwards = linear_finals(60001, 1) + linear_finals(60000, 1);
  EXPECT_TRUE(eop::parse_finals_1980_text(backwards).error().is<ReferenceDataError::FinalsIndexOutOfBounds>());
  const auto empty = eop::parse_finals_2000_text("");
  // An empty text is a valid table whose last day precedes its first, so the range 0 to -1
  // contains no day.
  EXPECT_EQ(empty->first_mjd, 0);
  EXPECT_EQ(empty->last_mjd, -1);
}

TEST(Finals, RefusalsQuoteTheInstantsServed) {
  const auto table = *eop::parse_finals_1980_text(linear_finals(60000, 8));
  const auto refused = [&](double mjd) {
    return eop::finals_1980_interpolate(table, eop::UtcDay::from_mjd(mjd), false).error().to_string();
  };
  // Between rows the stencil needs the day before and two after: 60001 to 60006 are served; the
  // first and last rows serve their midnights.
  EXPECT_EQ(refused(60006.25),
            "Stale or limited finals data cannot support 60006.25. MJD must be between 60001 and 60006.");
  // Here the missing row is 59999, the day before the first.
  EXPECT_EQ(refused(60000.5),
            "Stale or limited finals data cannot support 60000.5. MJD must be between 60001 and 60006.");
  // A whole day needs only its own row, so this refusal quotes the full range 60000 to 60007
  // instead of the narrower one for times between rows.
  EXPECT_EQ(refused(60008.0),
            "Stale or limited finals data cannot support 60008. MJD must be between 60000 and 60007.");
  EXPECT_TRUE(eop::finals_1980_interpolate(table, eop::UtcDay::from_mjd(60006.0), false).has_value());
}

TEST(Finals, TheFileACoverageRefusalCameFrom) {
  const std::string refusal =
      "Stale or limited finals data cannot support 60006.25. MJD must be between 60001 and 60006.";
  // The same refusal text comes from either finals file, so the words around it decide. In the
  // case that names Finals 1980 and then a failed UTC conversion, the inner step wins and the
  // answer is the 2000 file. A refusal about space weather has the same shape but names no finals
  // file.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases{
      {refusal, eop::FINALS_1980_FILE_NAME},
      {"Earth-orientation data is unavailable for propagation: Finals 1980 lookup failed: " + refusal,
       eop::FINALS_1980_FILE_NAME},
      {"IERS Finals 1980 EOP lookup failed at MJD UTC 60006.25: " + refusal, eop::FINALS_1980_FILE_NAME},
      {"IERS Finals 2000A EOP lookup failed at MJD UTC 60006.25: " + refusal, eop::FINALS_2000_FILE_NAME},
      {"UT1 conversion failed: " + refusal, eop::FINALS_2000_FILE_NAME},
      {"IERS Finals 1980 EOP lookup failed at MJD UTC 60006.25: UTC conversion failed: " + refusal,
       eop::FINALS_2000_FILE_NAME},
      {"Stale or limited space weather data cannot support 60000.25. MJD must be between 1 and 2.", std::nullopt},
      {"fit did not converge", std::nullopt},
  };
  for (const auto& [message, file] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(eop::finals_file_refused_in(message), file);
  }
}

TEST(Finals, InterpolationCoverageAndExactness) {
  const auto table = *eop::parse_finals_1980_text(linear_finals(60000, 8));
  // The last argument asks for the error columns to be interpolated too, which the polar x error
  // check below depends on.
  const auto at = [&](double mjd) { return eop::finals_1980_interpolate(table, eop::UtcDay::from_mjd(mjd), true); };
  // Integral MJDs at both ends return rows; half days next to the ends cannot be served.
  EXPECT_EQ(*at(60000.0), table.rows.front());
  EXPECT_EQ(*at(60007.0), table.rows.back());
  // 60000.5 lacks the row before it and 60006.5 the second row after it. NaN and infinity must be
  // refused as well, before a day index is made from them.
  for (double mjd : {60000.5, 60006.5, 59999.0, 60008.0, std::nan(""), HUGE_VAL}) {
    SCOPED_TRACE(mjd);
    EXPECT_TRUE(at(mjd).error().is<ReferenceDataError::FinalsIndexOutOfBounds>());
  }
  // A cubic stencil reproduces linear data, errors included.
  for (double mjd : {60001.5, 60003.25, 60005.75}) {
    const auto v = *at(mjd);
    // At 60003.25 k is 3.25, giving polar x 0.10325 arcsec, UT1-UTC 0.299675 s and delta epsilon
    // -6.625 mas before the conversions to radians and nanoseconds.
    const double k = mjd - 60000.0;
    EXPECT_NEAR(v.polar_x, (0.1 + 0.001 * k) * 4.84813681109536e-6, 1e-18);
    EXPECT_NEAR(v.ut1_utc_ns, (0.3 - 0.0001 * k) * 1e9, 1e-6);
    EXPECT_NEAR(v.delta_epsilon, (-5.0 - 0.5 * k) * 1e-3 * 4.84813681109536e-6, 1e-18);
    EXPECT_NEAR(v.polar_x_error_arcsec, 0.000027, 1e-15);
  }
  // With the flag off the error reads 0, although the rows hold 0.0000095 s.
  EXPECT_EQ(eop::finals_1980_interpolate(table, eop::UtcDay::from_mjd(60002.5), false)->ut1_utc_error, 0.0);
  const auto empty = *eop::parse_finals_1980_text("");
  // Day 0 equals the first_mjd of an empty table, so a check against the first day alone would let
  // this lookup through to rows that do not exist.
  EXPECT_FALSE(eop::finals_1980_interpolate(empty, eop::UtcDay::from_mjd(0.0), false));
}

TEST(Finals, InterpolationMatchesLagrangeOnRealRows) {
  const auto table = *eop::parse_finals_2000_text(fixture("finals.2000"));
  const double mjd = 57700.3;
  const auto v = *eop::finals_2000_interpolate(table, eop::UtcDay::from_mjd(mjd), false);
  double expected = 0.0;
  // Works out the same cubic independently, over the four days 57699 to 57702 around 57700.3.
  for (int i = 0; i < 4; ++i) {
    const double xi = 57699 + i;
    double l = 1.0;
    for (int j = 0; j < 4; ++j) {
      // Builds the weight of node i, which is 1 at its own day and 0 at the other three.
      if (j != i) l *= (mjd - (57699 + j)) / (xi - (57699 + j));
    }
    // Subtracting 57690, the first day of the fixture, turns the day into a row index.
    expected += l * table.rows[static_cast<std::size_t>(xi - 57690)].ut1_utc_ns;
  }
  EXPECT_NEAR(v.ut1_utc_ns, expected, 1e-3);  // ns
}

TEST(Finals, InterpolationIgnoresTheLeapSecondStep) {
  // UT1-UTC steps from -0.408 s to +0.592 s at 2017-01-01 (MJD 57754): the day before takes
  // its values from the rows before the step, the day after from the rows after it.
  const auto table = *eop::parse_finals_2000_text(fixture("finals.2000"));
  const auto row = [&](int mjd) { return table.rows[static_cast<std::size_t>(mjd - table.first_mjd)].ut1_utc_ns; };
  for (double mjd : {57752.5, 57753.5, 57754.5, 57755.5}) {
    SCOPED_TRACE(mjd);
    const int d = static_cast<int>(mjd);
    const double before = row(d);
    // Removes the whole second from the row on 57754 when it is paired with the row before the
    // step, so that both lie on the same side: +0.592 s becomes -0.408 s.
    const double after = row(d + 1) - (d + 1 == 57754 ? 1e9 : 0.0);
    // The mean of the two neighbours stands in for the cubic; 20 us allows for the curvature
    // between them. An unhandled step would be far larger: at 57753.5 the midpoint weights -1/16,
    // 9/16, 9/16, -1/16 would add half a second, and at 57752.5 the outer weight alone would shift
    // the result by 62.5 ms.
    EXPECT_NEAR(eop::finals_2000_interpolate(table, eop::UtcDay::from_mjd(mjd), false)->ut1_utc_ns,
                0.5 * (before + after), 2e4);  // 20 us
  }
  const auto linear = *eop::parse_finals_1980_text(linear_finals(60000, 8));
  // A table with no step must come through unchanged: 3.5 days at -0.0001 s a day give 0.3 -
  // 0.00035 s.
  EXPECT_NEAR(eop::finals_1980_interpolate(linear, eop::UtcDay::from_mjd(60003.5), false)->ut1_utc_ns,
              (0.3 - 0.00035) * 1e9, 1e-6);
}

TEST(Finals, CachedStencilAgreesWithThePlainLookup) {
  // One cache kept across lookups that stay on a day, move forward and back, land on whole days
  // and fall outside the table must answer exactly what the uncached lookup answers.
  use_test_eop_tables();
  const auto table = eop::load_finals_1980();
  ASSERT_TRUE(table) << table.error().to_string();
  eop::Finals1980StencilCache cache;
  // The order matters, since the cache carries state from one lookup to the next. 57700.3 follows
  // the distant 57600.0 to show that such a jump does not spoil a later answer.
  for (double mjd : {57700.25, 57700.75, 57700.0, 57701.5, 57699.9, 57600.0, 57700.3, 57809.5, 57808.5, 57690.0,
                     57690.5, 57691.25}) {
    SCOPED_TRACE(mjd);
    const auto cached = eop::finals_1980_at_cached(cache, eop::UtcDay::from_mjd(mjd));
    const auto plain = eop::finals_1980_interpolate(**table, eop::UtcDay::from_mjd(mjd), false);
    // Must stop the test on a mismatch, because the branches below read a value or an error from
    // both results.
    ASSERT_EQ(cached.has_value(), plain.has_value());
    if (plain) {
      // Exact equality, with no tolerance: the cache may save work but not change a single bit of
      // the answer.
      EXPECT_EQ(*cached, *plain);
    } else {
      EXPECT_EQ(cached.error(), plain.error());
    }
  }
}

// ---- leap seconds -------------------------------------------------------------------------

TEST(LeapSeconds, PublishedTableOffsets) {
  const auto table = eop::parse_leap_seconds_text(fixture("tai-utc.dat"));
  ASSERT_EQ(table.entries.size(), 41u);
  const auto offset = [&](double mjd) {
    return eop::leap_seconds_offset_ns(table.entries, eop::UtcDay::from_mjd(mjd));
  };
  // A new offset applies from midnight of its entry's day: 57754.0 already has 37 s, and 57753.999
  // still has 36 s.
  EXPECT_EQ(*offset(57754.0), 37'000'000'000);
  EXPECT_EQ(*offset(57753.999), 36'000'000'000);
  EXPECT_EQ(*offset(37300.0), 1'422'818'000);
  // Early entries drift: ten days after 37300 the offset is 1.422818 + 10 x 0.001296 = 1.435778 s.
  EXPECT_EQ(*offset(37310.0), 1'435'778'000);
  // Past the last entry its offset simply continues, whereas a day before the first entry is an
  // error that names the earliest day served.
  EXPECT_EQ(*offset(99999.0), 37'000'000'000);
  EXPECT_EQ(offset(30000.0).error(),
            ReferenceDataError(ReferenceDataError::LeapSecondsEntryNotFound{30000.0, 37300.0}));
  EXPECT_EQ(eop::leap_seconds_offset_ns({}, eop::UtcDay::from_mjd(50000.0)).error(),
            ReferenceDataError(ReferenceDataError::LeapSecondsNotLoaded{}));
}

TEST(LeapSeconds, DamagedOffsetsStayBounded) {
  // A damaged file can hold any number: the offset stays a defined count that a time of day
  // can be shifted by without overflowing.
  const struct {
    double tai_minus_utc;
    // Wanted offsets are in nanoseconds. Values too large either way are limited to 2^62, about
    // half the range of a 64-bit integer, which leaves room to add a time of day. 9.3e9 s would be
    // 9.3e18 ns, just beyond that integer type, and NaN becomes 0.
    std::int64_t want;
  } cases[] = {{37.0, 37'000'000'000},
               {1e300, std::int64_t{1} << 62},
               {-HUGE_VAL, -(std::int64_t{1} << 62)},
               {std::nan(""), 0},
               {9.3e9, std::int64_t{1} << 62}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tai_minus_utc);
    // The drift rate is zero and the lookup falls on the reference day, so only the damaged offset
    // affects the result.
    const std::vector<eop::LeapSecondEntry> entries = {{37300.0, c.tai_minus_utc, 37300.0, 0.0}};
    EXPECT_EQ(*eop::leap_seconds_offset_ns(entries, eop::UtcDay::from_mjd(37300.0)), c.want);
  }
}

TEST(LeapSeconds, LineFields) {
  const auto entry =
      eop::parse_leap_seconds_line(" 1961 JAN  1 =JD 2437300.5  TAI-UTC=   1.4228180 S + (MJD - 37300.) X 0.001296 S");
  ASSERT_TRUE(entry);
  // The Julian date becomes a modified one by subtracting 2400000.5, so 2437300.5 gives 37300. The
  // other three values are the offset in seconds, the reference day and the drift in seconds per
  // day.
  EXPECT_EQ(*entry, (eop::LeapSecondEntry{37300.0, 1.4228180, 37300.0, 0.001296}));
  EXPECT_EQ(
      eop::parse_leap_seconds_line(" 2017 JAN  1 =JD 2457754.5  TAI-UTC=  37.0       S + (MJD - 41317.) X 0.0      S")
          ->rate_s_per_day,
      0.0);
  const std::string no_rate = " 2017 JAN  1 =JD 2457754.5  TAI-UTC=  37.0       S + (MJD - 41317.)";
  // A line that ends too early is reported under the first field it lacks, with an empty text as
  // the value.
  EXPECT_EQ(eop::parse_leap_seconds_line(no_rate).error(),
            ReferenceDataError(ReferenceDataError::UnableToParseLeapSecondFloat{"drift rate", "", no_rate}));
  const std::string no_mjd = " 2017 JAN  1 =JD 2457754.5  TAI-UTC=  37.0       S";
  EXPECT_EQ(eop::parse_leap_seconds_line(no_mjd).error(),
            ReferenceDataError(ReferenceDataError::UnableToParseLeapSecondFloat{"MJD0", "", no_mjd}));
  // Entries out of order are sorted, so that the search finds the right one.
  const auto shuffled = eop::parse_leap_seconds_text(
      " 2017 JAN  1 =JD 2457754.5  TAI-UTC=  37.0       S + (MJD - 41317.) X 0.0      S\n"
      " 1972 JAN  1 =JD 2441317.5  TAI-UTC=  10.0       S + (MJD - 41317.) X 0.0      S\n"
      " 2015 JUL  1 =JD 2457204.5  TAI-UTC=  36.0       S + (MJD - 41317.) X 0.0      S\n");
  // 57500 lies between the 2015 entry at 57204 and the 2017 entry at 57754, so 36 s is right; a
  // search over the order in the text could pick another entry.
  EXPECT_EQ(*eop::leap_seconds_offset_ns(shuffled.entries, eop::UtcDay::from_mjd(57500.0)), 36'000'000'000);
  EXPECT_EQ(*eop::leap_seconds_offset_ns(shuffled.entries, eop::UtcDay::from_mjd(50000.0)), 10'000'000'000);
  // NaN and infinity parse as numbers but are no usable value: such a line is unreadable.
  const std::string good = " 2017 JAN  1 =JD 2457754.5  TAI-UTC=  37.0       S + (MJD - 41317.) X 0.0      S";
  const struct {
    std::string_view replaced, by, field;
  } non_finite[] = {{"2457754.5", "nan      ", "JD"},
                    {"37.0 ", "inf  ", "TAI-UTC"},
                    {"41317.", "-inf  ", "MJD0"},
                    {"X 0.0   ", "X NaN   ", "drift rate"}};
  // Each replacement has the length of the text it replaces, so the other columns keep their
  // positions and only the named field can be the reason for the refusal.
  for (const auto& c : non_finite) {
    std::string line = good;
    line.replace(line.find(c.replaced), c.replaced.size(), c.by);
    const auto entry = eop::parse_leap_seconds_line(line);
    ASSERT_FALSE(entry) << line;
    EXPECT_EQ(std::get<ReferenceDataError::UnableToParseLeapSecondFloat>(entry.error().value).float_name, c.field);
    EXPECT_TRUE(eop::parse_leap_seconds_text(line + "\n").entries.empty());
  }
  // Short and unparsable lines are skipped; a table of nothing else is empty.
  EXPECT_TRUE(eop::parse_leap_seconds_text("\n  \n 1961 JAN\nnot a line at all\n").entries.empty());
}

// ---- space weather ------------------------------------------------------------------------

// A CSV row for a date with the given optional columns (everything else blank).
std::string sw_row(std::string_view date, std::vector<std::pair<int, std::string>> values) {
  // A row has 31 fields, and values are addressed by position counting from 0 with the date at 0.
  // Positions are not checked here, so callers must stay below 31.
  std::vector<std::string> fields(31);
  fields[0] = std::string(date);
  for (auto& [position, text] : values) fields[static_cast<std::size_t>(position)] = text;
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + fields[i];
  return line;
}

// The header is cut short with dots on purpose of brevity only in its names; the tests' rows are
// read by column position.
const std::string SW_HEADER = "DATE,BSRT,ND,KP1,KP2,KP3,KP4,KP5,KP6,KP7,KP8,KP_SUM,AP1,...\n";

eop::SpaceWeatherTable sw_table(const std::vector<std::string>& rows) {
  std::string text = SW_HEADER;
  for (const auto& row : rows) text += row + "\n";
  auto table = eop::parse_space_weather_text(text);
  // The helper returns a value, so a fatal ASSERT cannot be used here. A failed parse is recorded
  // and an empty table returned, and the caller's own checks then run on that.
  EXPECT_TRUE(table) << table.error().to_string();
  return table.value_or(eop::SpaceWeatherTable{});
}

TEST(SpaceWeather, RowFallbacks) {
  // Positions 12 and 13 are the first two Ap values, 3 and 4 the first two Kp values. The missing
  // average becomes (3 + 5) / 2 = 4 and also fills the missing ap8, the Kp sum is 10 + 20 = 30,
  // and the absent flux values default to 150.
  const auto partial = eop::parse_space_weather_row(sw_row("2024-01-01", {{12, "3"}, {13, "5"}, {3, "10"}, {4, "20"}}));
  ASSERT_TRUE(partial);
  const auto& f = partial->fields;
  EXPECT_EQ(f.ap_avg, 4.0);
  EXPECT_EQ(f.ap1, 3.0);
  EXPECT_EQ(f.ap2, 5.0);
  EXPECT_EQ(f.ap8, 4.0);
  EXPECT_EQ(f.kp_sum, 30.0);
  EXPECT_EQ(f.f107, 150.0);
  EXPECT_EQ(f.f107a, 150.0);
  const auto empty = eop::parse_space_weather_row(sw_row("2024-02-31", {{25, " 71.5 "}}));
  ASSERT_TRUE(empty);
  // A day past the end of its month rolls over: 2024 is a leap year, so February 31 is two days
  // after February 29.
  EXPECT_EQ(empty->mjd, 60371);  // 2024-03-02
  EXPECT_EQ(empty->fields.ap3, 4.0);
  EXPECT_EQ(empty->fields.f107, 71.5);
  // The missing 81-day average takes the day's own flux, not the 150 used when both are blank.
  EXPECT_EQ(empty->fields.f107a, 71.5);
  EXPECT_EQ(empty->fields.ap_for_utc_hour(23.999), empty->fields.ap8);
}

TEST(SpaceWeather, RowErrors) {
  // 28 commas make 29 fields, so position 29, the centred 81-day flux, is absent.
  const std::string short_row = "2024-01-01" + std::string(28, ',');
  EXPECT_EQ(eop::parse_space_weather_row(short_row).error(),
            ReferenceDataError(ReferenceDataError::UnableToParseSpaceWeatherLine{short_row}));
  // Day 32 is refused, but a day is not held to the length of its month, as 2024-02-31 in
  // RowFallbacks shows. The date is also not trimmed, unlike the numbers.
  for (std::string date : {"2024-13-01", " 2024-01-01", "2024-01", "2024-01-01-01", "2024-01-32"}) {
    const std::string row = sw_row(date, {});
    EXPECT_EQ(eop::parse_space_weather_row(row).error(),
              ReferenceDataError(ReferenceDataError::UnableToParseSpaceWeatherDate{date, row}));
  }
  const std::string bad = sw_row("2024-01-01", {{20, " x1 "}});
  // The quoted value is trimmed to x1 while the quoted row keeps its blanks.
  EXPECT_EQ(eop::parse_space_weather_row(bad).error(),
            ReferenceDataError(ReferenceDataError::UnableToParseSpaceWeatherFloat{"AP_AVG", "x1", bad}));
  // Non-finite values are unreadable too: a NaN flux or index would reach every lookup near it.
  for (const auto& [position, text, name] :
       std::vector<std::tuple<int, std::string, std::string>>{{25, "nan", "F10.7_ADJ"},
                                                              {12, "inf", "AP"},
                                                              {29, "-Infinity", "F10.7_ADJ_CENTER81"},
                                                              {3, "1e999", "KP_SUM"},
                                                              {20, "NaN", "AP_AVG"}}) {
    // The name in the error is that of the group the column feeds: position 3 is reported as
    // KP_SUM and position 12 as AP. 1e999 is too large for a double and counts as infinite.
    const std::string row = sw_row("2024-01-01", {{position, text}});
    const auto parsed = eop::parse_space_weather_row(row);
    ASSERT_FALSE(parsed) << row;
    EXPECT_EQ(parsed.error().get_if<ReferenceDataError::UnableToParseSpaceWeatherFloat>()->float_name, name) << row;
  }
  // In a file such a row is skipped like any other malformed row, not loaded as NaN.
  const auto table = eop::parse_space_weather_text(SW_HEADER + sw_row("2024-01-01", {{25, "70"}}) + "\n" +
                                                   sw_row("2024-01-02", {{25, "nan"}}) + "\n");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->rows.size(), 1u);
}

TEST(SpaceWeather, LookupInterpolatesWithinAWeek) {
  const auto row = [](std::string_view date, double f107) { return sw_row(date, {{25, fmt::format("{}", f107)}}); };
  const auto table = sw_table({row("2024-01-01", 100), row("2024-01-02", 110), row("2024-01-04", 130),
                               row("2024-01-11", 200), row("2024-01-19", 300)});
  // MJD of 2024-01-01. The rows lie at days 0, 1, 3, 10 and 18 from it, so the gaps are 1, 2, 7
  // and 8 days.
  const double d0 = 60310.0;
  const auto f107 = [&](double x) { return eop::space_weather_lookup(table, x).value().f107; };
  EXPECT_EQ(f107(d0), 100.0);
  EXPECT_EQ(f107(d0 + 0.5), 105.0);
  // The fraction is taken over the real gap: (2.5 - 1) / 2 = 0.75, which gives 125.
  EXPECT_EQ(f107(d0 + 2.5), 110.0 + 20.0 * 0.75);                 // rows on days 1 and 3 only
  EXPECT_EQ(f107(d0 + 6.5), 130.0 + 70.0 * 3.5 / 7.0);            // 7 days apart
  EXPECT_EQ(f107(d0 + 18.0), 300.0);                              // the last day, at its start
  for (double x : {d0 + 11.0, d0 + 17.9, d0 + 18.5, d0 - 0.1}) {  // 8-day gap, beyond the ends
    SCOPED_TRACE(x);
    // The refusal quotes the first and last day of the table even when the time falls inside the
    // 8-day gap, so a quoted range does not promise that the days within it are served.
    EXPECT_EQ(eop::space_weather_lookup(table, x).error(),
              ReferenceDataError(ReferenceDataError::SpaceWeatherIndexOutOfBounds{x, 60310, 60328}));
  }
  // Only the kind is checked, because an error that holds NaN would not compare equal to another
  // one.
  EXPECT_TRUE(
      eop::space_weather_lookup(table, std::nan("")).error().is<ReferenceDataError::SpaceWeatherIndexOutOfBounds>());
  EXPECT_EQ(eop::space_weather_lookup(eop::SpaceWeatherTable{}, 5.0).error(),
            ReferenceDataError(ReferenceDataError::SpaceWeatherIndexOutOfBounds{5.0, 0, 0}));
}

TEST(SpaceWeather, FileRules) {
  const auto fixture_table = eop::parse_space_weather_text(fixture("space-weather.csv"));
  ASSERT_TRUE(fixture_table);
  EXPECT_EQ(fixture_table->rows.size(), 14u);
  EXPECT_EQ(fixture_table->first_mjd, 57754);
  // Bad rows are skipped while another parses; when none parses the first is reported.
  const std::string bad = "2024-01-02,1,2";
  // A row with only a date is valid, since blank columns have fallbacks; the row with three fields
  // is the one skipped.
  const auto mixed = eop::parse_space_weather_text(SW_HEADER + sw_row("2024-01-01", {}) + "\n\n" + bad + "\n");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->rows.size(), 1u);
  EXPECT_EQ(eop::parse_space_weather_text(SW_HEADER + "\n" + bad + "\n").error().to_string(),
            "Unable to parse <in-memory CSV> line 3: 2024-01-02,1,2");
  // A row dated before its predecessor, or absurdly far ahead, refuses the table instead of
  // building an unusable or gigantic day index.
  const std::string late = sw_row("2024-01-05", {});
  const std::string early = sw_row("2024-01-01", {});
  EXPECT_EQ(eop::parse_space_weather_text(SW_HEADER + late + "\n" + early + "\n").error(),
            ReferenceDataError(ReferenceDataError::UnableToParseSpaceWeatherRow{"<in-memory CSV>", 3, early}));
  const std::string far = sw_row("2000000-01-01", {});
  EXPECT_EQ(eop::parse_space_weather_text(SW_HEADER + early + "\n" + far + "\n").error(),
            ReferenceDataError(ReferenceDataError::UnableToParseSpaceWeatherRow{"<in-memory CSV>", 3, far}));
  // The same day twice: the later row wins.
  const auto twice = sw_table({sw_row("2024-01-01", {{25, "1"}}), sw_row("2024-01-01", {{25, "2"}})});
  EXPECT_EQ(eop::space_weather_lookup(twice, 60310.0)->f107, 2.0);
}

// ---- SOLFSMY and DTC ----------------------------------------------------------------------

std::string solfsmy_row(int year, int doy, double f10) {
  // The Julian date is the same whatever day is asked for, so the tests show that the day comes
  // from the year and the day of the year. F10 is padded to five characters, which RowErrors
  // relies on when it replaces the value.
  return fmt::format("  {} {:3}   2450450.0 {:5.1f}  78.0  74.0  79.2  65.4  73.8  61.9  70.7  1B11\n", year, doy, f10);
}

TEST(SolarIndices, LookupRules) {
  const auto fixture_table = eop::parse_solar_indices_text(fixture("SOLFSMY.TXT"));
  ASSERT_TRUE(fixture_table) << fixture_table.error().to_string();
  EXPECT_EQ(fixture_table->rows.size(), 50u);
  // Descending rows load as if ascending; rows 10 days apart interpolate freely.
  const auto table =
      eop::parse_solar_indices_text("# comment\n" + solfsmy_row(2024, 11, 200.0) + "\n" + solfsmy_row(2024, 1, 100.0));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->first_mjd, 60310);
  // Day 60313 is 3 of the 10 days from 100 to 200, so 130. Space weather rows this far apart would
  // be refused.
  EXPECT_NEAR(eop::solar_indices_lookup(*table, 60313.0)->F10, 130.0, 1e-12);
  // After the last row its values are held, while a day before the first row is an error.
  EXPECT_EQ(eop::solar_indices_lookup(*table, 60340.0)->F10, 200.0);
  EXPECT_TRUE(
      eop::solar_indices_lookup(*table, 60309.0).error().is<ReferenceDataError::SpaceWeatherIndexOutOfBounds>());
  EXPECT_EQ(eop::solar_indices_lookup(eop::SolarIndexTable{}, 3.0).error(),
            ReferenceDataError(ReferenceDataError::SpaceWeatherIndexOutOfBounds{3.0, 0, 0}));
}

TEST(SolarIndices, RowErrors) {
  const std::string missing = "  2024   5   2450450.0";
  EXPECT_EQ(eop::parse_solar_indices_line(missing).error().to_string(),
            "Unable to parse space weather CSV line missing F10: " + missing);
  const std::string early = solfsmy_row(1956, 5, 1.0);
  // The date is quoted as year and three-digit day of the year. 1956 is refused here, and 2101 for
  // a DTC row below.
  EXPECT_EQ(eop::parse_solar_indices_line(early).error(),
            ReferenceDataError(ReferenceDataError::UnableToParseSpaceWeatherDate{"1956-005", early}));
  const std::string late = "DTC 2101 5 1";
  EXPECT_EQ(eop::parse_dtc_line(late).error().get_if<ReferenceDataError::UnableToParseSpaceWeatherDate>()->date,
            "2101-005");
  const std::string bad_jd = "  2024   5   x 1 2 3 4 5 6 7 8";
  // The Julian date must still parse, even though the row's day is taken from the other two
  // columns.
  EXPECT_EQ(eop::parse_solar_indices_line(bad_jd).error(),
            ReferenceDataError(ReferenceDataError::UnableToParseSpaceWeatherFloat{"JD", "x", bad_jd}));
  for (const std::string_view value : {"  nan", "  inf", "1e999"}) {
    std::string row = solfsmy_row(2024, 5, 1.0);
    // The replacements are five characters wide like the original, so the row keeps its layout and
    // only F10 changes.
    row.replace(row.find("  1.0"), 5, value);
    EXPECT_FALSE(eop::parse_solar_indices_line(row)) << row;
  }
  // 23 good hours and a NaN in the last one: a single unreadable hour refuses the row.
  EXPECT_FALSE(eop::parse_dtc_line("DTC 2024 5 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 nan"));
  const std::string ten_hours = "DTC 2024 5 1 2 3 4 5 6 7 8 9 10";
  // Hours count from 0, so ten values cover hours 0 to 9 and hour 10 is the first one missing.
  EXPECT_EQ(eop::parse_dtc_line(ten_hours).error().to_string(),
            "Unable to parse space weather CSV line DTC row missing hour 10: " + ten_hours);
  // A line that is not a DTC row is a success holding an empty optional, which lets a header be
  // passed over without being an error.
  EXPECT_FALSE(eop::parse_dtc_line("YYYY DDD DTC1 DTC2")->has_value());
}

std::string dtc_row(int doy, double base) {
  std::string line = fmt::format("DTC 2024 {:3}", doy);
  // Hour h holds base + h, so an interpolated value shows which day and hour it came from.
  for (int h = 0; h < 24; ++h) line += fmt::format(" {:3}", base + h);
  return line + "\n";
}

TEST(Dtc, HourlyInterpolation) {
  const auto fixture_table = eop::parse_dtc_text(fixture("DTCFILE.TXT"));
  ASSERT_TRUE(fixture_table);
  EXPECT_EQ(fixture_table->rows.size(), 50u);
  // Day 3 is left out on purpose: the rows fall on 60310, 60311 and 60313.
  const auto table = *eop::parse_dtc_text("header line\n" + dtc_row(1, 100) + dtc_row(2, 200) + dtc_row(4, 400));
  const auto at = [&](double x) { return eop::dtc_lookup(table, x); };
  EXPECT_NEAR(*at(60310.0 + 12.5 / 24), 112.5, 1e-6);
  // Halfway from hour 23 of one day, 123, to hour 0 of the next, 200.
  EXPECT_NEAR(*at(60310.0 + 23.5 / 24), 161.5, 1e-6);
  // With no following row, hour 23 is held: 223 instead of a blend with a later day.
  EXPECT_NEAR(*at(60311.0 + 23.5 / 24), 223.0, 1e-6);  // no row for the next day
  EXPECT_EQ(*at(60314.0), 400.0);                      // last_mjd + 1
  // Beyond the table the answer is 400, the first hour of the last row, and not 423, its last
  // hour.
  EXPECT_EQ(*at(60400.0), 400.0);
  EXPECT_TRUE(at(60312.5).error().is<ReferenceDataError::SpaceWeatherIndexOutOfBounds>());  // no row, no look-back
  EXPECT_TRUE(at(60309.9).error().is<ReferenceDataError::SpaceWeatherIndexOutOfBounds>());
}

// ---- error texts --------------------------------------------------------------------------

TEST(ReferenceDataErrors, DisplayAndDebugTexts) {
  using E = ReferenceDataError;
  struct Case {
    ReferenceDataError error;
    const char* display;
  };
  // The order is part of the test: the loop below requires the kind number of an error to equal
  // its index here, so a new kind needs its entry at the matching place.
  const Case cases[] = {
      {E::FinalsIndexOutOfBounds{60000.5, 41684, 61000},
       "Stale or limited finals data cannot support 60000.5. MJD must be between 41684 and 61000."},
      {E::FinalsLineContainsMJDFloat{"L"}, "Finals line L contains an unsupported fractional MJD value"},
      {E::UnableToParseFinalsFloat{"Polar X", " 1.2x", "L"}, "Unable to parse finals float Polar X  1.2x in line L"},
      {E::UnableToParseFinalsInt{"MJD", "6x000", "L"}, "Unable to parse finals int MJD 6x000 in line L"},
      {E::UnableToParseLeapSecondFloat{"JD", "x", "L"}, "Unable to parse leap second float JD x in line L"},
      {E::LeapSecondsEntryNotFound{30000.0, 37300.0},
       "Stale or limited leap seconds data cannot support 30000. Minimum MJD is 37300."},
      {E::LeapSecondsNotLoaded{}, "Leap seconds data not loaded"},
      {E::DataFileUnavailable{"finals.1980", "/d/finals.1980", "No such file or directory (os error 2)"},
       "Data file finals.1980 is not available at /d/finals.1980: No such file or directory (os error 2). Run "
       "norvane.data.load_data_files() first or configure NORVANE_ASSET_DIRECTORY/NORVANE_DATA_DIR."},
      {E::SpaceWeatherIndexOutOfBounds{60000.25, 1, 2},
       "Stale or limited space weather data cannot support 60000.25. MJD must be between 1 and 2."},
      {E::UnableToParseSpaceWeatherLine{"missing F10: L"}, "Unable to parse space weather CSV line missing F10: L"},
      {E::UnableToParseSpaceWeatherRow{"/d/sw.csv", 7, "L"}, "Unable to parse /d/sw.csv line 7: L"},
      {E::UnableToParseSpaceWeatherDate{"2101-005", "L"}, "Unable to parse space weather date 2101-005 in line L"},
      {E::UnableToParseSpaceWeatherFloat{"AP", "x", "L"}, "Unable to parse space weather float AP x in line L"},
      {E::UnsupportedTimeSystemConversion{nv::TimeSystem::UT1, nv::TimeSystem::GPS},
       "Unsupported time system conversion from UT1 to GPS"},
      {E::InvalidISOFormat{"2024-13-01"}, "Invalid ISO 8601 format: 2024-13-01"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.to_string(), cases[i].display);
  }
  EXPECT_EQ(cases[0].error.debug_string(),
            "FinalsIndexOutOfBounds { mjd: 60000.5, first_mjd: 41684, last_mjd: 61000 }");
  EXPECT_EQ(ReferenceDataError(E::LeapSecondsNotLoaded{}).debug_string(), "LeapSecondsNotLoaded");
  // Strings in the debug form are quoted and escaped, so a quotation mark gains a backslash and a
  // tab is written as backslash and t.
  EXPECT_EQ(ReferenceDataError(E::UnableToParseSpaceWeatherRow{"p\"q", 3, "a\tb"}).debug_string(),
            "UnableToParseSpaceWeatherRow { path: \"p\\\"q\", line_number: 3, line: \"a\\tb\" }");
  EXPECT_EQ(
      ReferenceDataError(E::UnsupportedTimeSystemConversion{nv::TimeSystem::UTC, nv::TimeSystem::TT}).debug_string(),
      "UnsupportedTimeSystemConversion { from: UTC, to: TT }");
  const auto missing = ReferenceDataError::data_file_unavailable(
      "tai-utc.dat", "/nowhere/tai-utc.dat", std::make_error_code(std::errc::no_such_file_or_directory));
  // The number in the message is the system error code; 2 is ENOENT on Linux.
  EXPECT_EQ(missing.get_if<E::DataFileUnavailable>()->message, "No such file or directory (os error 2)");
}

}  // namespace

// ---- damaged files ------------------------------------------------------------------------

TEST(DamagedTables, QuotedRowsAreCutAndHugeFilesRefused) {
  // A row of a megabyte quotes its first 300 bytes and says how long it was.
  const std::string huge_row = finals_line("60000.50", 0.1, 0.2, 0.3) + std::string(1 << 20, 'x');
  const auto fractional = eop::parse_finals_1980_text(huge_row + "\n");
  ASSERT_FALSE(fractional);
  const auto& quoted = std::get<ReferenceDataError::FinalsLineContainsMJDFloat>(fractional.error().value).line;
  // The total counts the whole row, 185 + 1,048,576 = 1,048,761 bytes, not what remained after the
  // cut.
  EXPECT_EQ(quoted, huge_row.substr(0, 300) + fmt::format("... [cut; {} bytes in all]", huge_row.size()));
  // The cut never splits a character; a field of one huge CSV cell is cut the same way.
  const std::string cell = std::string(299, '7') + "\xc3\xa9" + std::string(1000, '7');
  // The cell stands at position 3, and 30 commas give the row its 31 fields, so only the cell can
  // be refused. The two-byte character takes bytes 299 and 300, so a cut at 300 would split it;
  // the quote stops at 299 of the 299 + 2 + 1000 = 1301 bytes.
  const auto row = eop::parse_space_weather_row("2024-01-01,1,2," + cell + std::string(27, ','));
  ASSERT_FALSE(row);
  const auto& bad = std::get<ReferenceDataError::UnableToParseSpaceWeatherFloat>(row.error().value);
  EXPECT_EQ(bad.float_value, std::string(299, '7') + "... [cut; 1301 bytes in all]");
  // The message quotes both the cell and the row, so both have to be cut to stay under this size.
  EXPECT_LT(row.error().to_string().size(), 800u);
  // Rows up to the limit are quoted whole.
  EXPECT_EQ(eop::detail::quoted(std::string(300, 'a')), std::string(300, 'a'));

  // A gigabyte table file (sparse, so the test costs no disk) is refused before it is read.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("norvane-huge-{}", ::getpid());
  // The process id in the directory name keeps test processes that run at the same time apart.
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "finals.2000") << linear_finals(60000, 4); }
  // Growing the file comes after the stream above has been closed by its own scope, so the rows
  // are already written out. The added length is 2^30 bytes.
  std::filesystem::resize_file(dir / "finals.2000", std::uintmax_t{1} << 30);
  // The resolver holds a reference to the local dir, so it must not be used after this test
  // returns.
  eop::set_table_path_resolver([&](std::string_view name) { return dir / name; });
  const auto read = eop::detail::read_table("finals.2000");
  // Switching the tables back and removing the directory come before ASSERT_FALSE, which returns
  // from the test on failure and would skip them.
  use_test_eop_tables();
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(read);
  // The limit quoted is 64 x 1024 x 1024 bytes. The first rows are valid finals rows, so the size
  // alone is the reason for the refusal.
  EXPECT_EQ(read.error().to_string(),
            fmt::format("Data file finals.2000 is not available at {}: file is 1073741824 bytes, above the "
                        "67108864-byte limit for reference tables. Run norvane.data.load_data_files() first or "
                        "configure NORVANE_ASSET_DIRECTORY/NORVANE_DATA_DIR.",
                        (dir / "finals.2000").string()));
}
