// The two-line element reader and writer: fields, messages, round trips and a fuzz loop.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "elements/tle/format.hpp"
#include "elements/tle/mean_elements.hpp"
#include "elements/tle/parser.hpp"
#include "elements/tle/tle.hpp"

namespace {

using nv::TLE;

// Both base lines carry 68 data columns and a checksum digit in column 69. Tests patch them by
// column without recomputing that digit, so they also rely on the reader accepting a checksum that
// no longer matches.
const std::string ISS1 = "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927";
const std::string ISS2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537";

// Line 1 with columns `first`.. replaced by `text` (columns numbered from 1).
std::string with(std::string line, std::size_t first, const std::string& text) {
  line.replace(first - 1, text.size(), text);
  return line;
}

// Satellite number tests must patch both lines, since the default second line keeps number 25544
// and a mismatch is refused.
TLE parse(const std::string& line1, const std::string& line2 = ISS2) {
  auto tle = TLE::parse_entry(std::nullopt, line1, line2);
  // The message is streamed only when the check fails, so error() is not asked of a result that
  // holds a value.
  EXPECT_TRUE(tle.has_value()) << tle.error().message();
  // The expectation above records a failure without stopping, so a default record is returned to
  // let the caller's remaining checks run instead of dereferencing an error.
  return tle.value_or(TLE{});
}

// An unexpected success comes back as the text "parsed", so it fails the caller's string
// comparison and shows up in the test output.
std::string error_of(const std::string& line1, const std::string& line2 = ISS2) {
  auto tle = TLE::parse_entry(std::nullopt, line1, line2);
  return tle ? std::string("parsed") : tle.error().message();
}

TEST(TleReader, ReadsTheFieldsOfAClassicSet) {
  const TLE tle = parse(ISS1);
  EXPECT_EQ(tle.satellite_number, 25544u);
  EXPECT_EQ(tle.classification, nv::Classification::Unclassified);
  // The designator keeps all eight columns, including its trailing blanks. Code that compares it
  // with a trimmed name has to trim it first.
  EXPECT_EQ(tle.international_designator, "98067A  ");
  // Columns 65 to 68 hold " 292". The 7 that follows is the checksum, so reading one column too
  // far would give 2927.
  EXPECT_EQ(tle.element_set_number, 292u);
  EXPECT_EQ(tle.revolution_number, 56353u);
  // Day of year counts from 1, so day 264.51782528 lies 263.51782528 days after 1 January 2008,
  // which is MJD 54466.
  EXPECT_EQ(tle.mean_elements.epoch, nv::ModifiedJulianDate::from_float(54466.0 + 263.51782528, nv::TimeSystem::UTC));
  EXPECT_DOUBLE_EQ(tle.force_terms.mean_motion_dot, -0.00002182);
  EXPECT_DOUBLE_EQ(tle.force_terms.b_term, -0.11606e-4);
  EXPECT_FALSE(tle.force_terms.agom.has_value());
  // The seven digits are taken as the integer 6703 and scaled by 1e-7. Exact equality pins that
  // arithmetic, because another route to 0.0006703 could differ in the last bit.
  EXPECT_EQ(tle.mean_elements.elements.eccentricity, 6703 * 1e-7);
  EXPECT_EQ(tle.mean_elements.elements.inclination, 51.6416 * 0.017453292519943295);
  EXPECT_EQ(tle.mean_elements.mu, 398600.8);
  EXPECT_NEAR(tle.mean_motion(), 15.72125391, 1e-12);
  EXPECT_EQ(tle.id.size(), 36u);
  // Reading the same lines twice gives two different ids, so an id marks one record and cannot
  // serve to detect equal element sets.
  EXPECT_NE(tle.id, parse(ISS1).id);
}

TEST(TleReader, ReadsSatelliteNumbersIncludingAlpha5) {
  const std::pair<const char*, std::uint32_t> cases[] = {{"A0001", 100001}, {"a0001", 100001}, {"Z9999", 339999},
                                                         {"99999", 99999},  {"   42", 42},     {"00000", 0},
                                                         {"J0000", 180000}, {"P1234", 231234}};
  for (const auto& [field, number] : cases)
    EXPECT_EQ(parse(with(ISS1, 3, field), with(ISS2, 3, field)).satellite_number, number) << field;
}

// Line 2 repeats the catalogue number: lines of two objects are refused with both numbers, while
// the same number written two ways ("00042" and "   42", "A0001" and "a0001") is one object.
TEST(TleReader, LinesOfTwoObjectsAreRefused) {
  const std::string geo2 = with(ISS2, 3, "28884");
  EXPECT_EQ(error_of(ISS1, geo2),
            "TLE lines belong to different satellites: line 1 has number 25544 and line 2 has 28884:\n  line1: " +
                ISS1 + "\n  line2: " + geo2);
  // The prefix ends at the colon after the second number. It shows the decoded values 100001 and
  // 100002 instead of the Alpha-5 text from the columns.
  EXPECT_EQ(error_of(with(ISS1, 3, "A0001"), with(ISS2, 3, "A0002")).substr(0, 89),
            "TLE lines belong to different satellites: line 1 has number 100001 and line 2 has 100002:");
  // Both fields are decoded before they are compared. Comparing the raw columns would refuse these
  // pairs, although each names a single object.
  EXPECT_EQ(parse(with(ISS1, 3, "00042"), with(ISS2, 3, "   42")).satellite_number, 42u);
  EXPECT_EQ(parse(with(ISS1, 3, "A0001"), with(ISS2, 3, "a0001")).satellite_number, 100001u);
  EXPECT_EQ(error_of(ISS1, with(ISS2, 3, "     ")), "TLE satellite number is empty in line: " + with(ISS2, 3, "     "));
}

TEST(TleReader, ReadsExponentAndDecimalFields) {
  // The implied decimal point sits after the first column, which normally holds the sign: "
  // 12345-3" is 0.12345e-3, or 1.2345e-4. A digit in that column counts as units, so "123456-3" is
  // 1.23456e-3. A blank exponent sign means plus, a blank field is zero, and an ordinary decimal
  // such as "1.5e-3" is also accepted.
  const std::pair<const char*, double> drag[] = {
      {" 12345-3", 1.2345e-4},  {"-12345-3", -1.2345e-4}, {" 00000-0", 0.0},
      {"        ", 0.0},        {" 12345+3", 123.45},     {" 12345 3", 123.45},
      {"123456-3", 1.23456e-3}, {"+12345-9", 1.2345e-10}, {" 1.5e-3 ", 1.5e-3}};
  for (const auto& [field, value] : drag)
    EXPECT_DOUBLE_EQ(parse(with(ISS1, 54, field)).force_terms.b_term, value) << field;
  // The field has an implied "0." in front, so "0001234" is 0.0001234. Blank columns read as a
  // circular orbit and not as an error.
  EXPECT_EQ(parse(ISS1, with(ISS2, 27, "0001234")).mean_elements.elements.eccentricity, 1234 * 1e-7);
  EXPECT_EQ(parse(ISS1, with(ISS2, 27, "       ")).mean_elements.elements.eccentricity, 0.0);
  EXPECT_EQ(parse(with(ISS1, 63, " ")).ephemeris_type, 0);
  // Blank columns yield 99999, a value that four digits cannot express, so it stays distinct from
  // any number written in the field.
  EXPECT_EQ(parse(with(ISS1, 65, "    ")).element_set_number, 99999u);
}

TEST(TleReader, ExtendedTypesPlaceTheirTerms) {
  // Type 4 gives columns 45 to 52 to agom instead of the second derivative of mean motion. Here
  // 0.12345e-1 becomes 0.012345, and the second derivative has to read as zero because no column
  // is left for it.
  const TLE type4 = parse(with(with(ISS1, 45, " 12345-1"), 63, "4"));
  EXPECT_EQ(type4.mean_elements.keplerian_type, nv::KeplerianType::MeanBrouwerXP);
  EXPECT_EQ(type4.mean_elements.mu, 398600.4415);
  EXPECT_DOUBLE_EQ(*type4.force_terms.agom, 0.012345);
  EXPECT_EQ(type4.force_terms.mean_motion_dot_dot, 0.0);
  // For type 4 a blank agom is present with value zero, whereas the classic set above leaves the
  // optional empty.
  EXPECT_EQ(*parse(with(with(ISS1, 45, "        "), 63, "4")).force_terms.agom, 0.0);
  // The same columns may hold a plain decimal: " 0.01250" reads as 0.0125 and not as mantissa
  // digits with an implied point.
  EXPECT_DOUBLE_EQ(*parse(with(with(ISS1, 45, " 0.01250"), 63, "4")).force_terms.agom, 0.0125);

  // Type 6 moves three fields. The mean motion dot columns carry the b term in exponent form,
  // columns 45 to 52 carry a decimal outgassing value stored in mean_motion_dot_dot, and the usual
  // b term columns supply agom. That is why the base line's -11606-4 turns up as agom below.
  const TLE type6 = parse(with(with(with(ISS1, 34, "   12345-3"), 45, " 0.00120"), 63, "6"));
  EXPECT_EQ(type6.mean_elements.keplerian_type, nv::KeplerianType::Osculating);
  EXPECT_EQ(type6.force_terms.mean_motion_dot, 0.0);
  EXPECT_DOUBLE_EQ(type6.force_terms.b_term, 1.2345e-4);
  EXPECT_DOUBLE_EQ(type6.force_terms.mean_motion_dot_dot, 0.0012);
  EXPECT_DOUBLE_EQ(*type6.force_terms.agom, -0.11606e-4);

  // These types keep the classic layout, theory and gravitational constant, so the special
  // handling is tied to the digits 4 and 6 and not to any nonzero type.
  for (char type : std::string("1579")) {
    const TLE other = parse(with(ISS1, 63, std::string(1, type)));
    EXPECT_EQ(other.mean_elements.keplerian_type, nv::KeplerianType::MeanKozaiGP) << type;
    EXPECT_EQ(other.mean_elements.mu, 398600.8);
  }
}

TEST(TleReader, EpochYearsPivotAt1957AndDayOneIsNewYear) {
  // Years 57 to 99 belong to the 1900s and 00 to 56 to the 2000s, so the neighbouring texts "56"
  // and "57" land 99 years apart.
  EXPECT_EQ(parse(with(ISS1, 19, "56001.00000000")).mean_elements.epoch.to_calendar_components().year, 2056);
  EXPECT_EQ(parse(with(ISS1, 19, "57001.00000000")).mean_elements.epoch,
            nv::ModifiedJulianDate(35839, 0, nv::TimeSystem::UTC));
  // Day 0.5 would fall on 31 December of the previous year if it were simply added to the year's
  // start, so it is refused before any epoch is built.
  EXPECT_EQ(error_of(with(ISS1, 19, "08000.50000000")), "TLE epoch day-of-year must be >= 1");
  // The last instants of a year read; a day past its end is a misread column, not a later epoch.
  EXPECT_EQ(parse(with(ISS1, 19, "23365.99999999")).mean_elements.epoch.to_calendar_components().year, 2023);
  // Day 366 is valid here because 2024 is a leap year. The same day in 2023 is the first refused
  // case below.
  EXPECT_EQ(parse(with(ISS1, 19, "24366.99999999")).mean_elements.epoch.to_calendar_components().year, 2024);
  // The upper bound is exclusive and depends on the year: 366 for 2023 and 367 for a leap year
  // such as 2024. In "086175.4600000" the year takes "08" and leaves 6175.46 as the day, the
  // typical result of a shifted column. "1e999" overflows to infinity and is caught by the finite
  // check before the bound is tested.
  const std::pair<const char*, const char*> past_end[] = {
      {"23366.00000000", "TLE epoch day-of-year must be < 366 in 2023 (got 366) in line: "},
      {"24367.00000000", "TLE epoch day-of-year must be < 367 in 2024 (got 367) in line: "},
      {"086175.4600000", "TLE epoch day-of-year must be < 367 in 2008 (got 6175.46) in line: "},
      {"00999.00000000", "TLE epoch day-of-year must be < 367 in 2000 (got 999) in line: "},
      {"991e999       ", "TLE epoch day-of-year must be finite (got '1e999') in line: "}};
  for (const auto& [fields, message] : past_end) {
    EXPECT_EQ(error_of(with(ISS1, 19, fields)), message + with(ISS1, 19, fields)) << fields;
  }
}

// Decimal and exponent fields take "inf", "nan" and overflowing exponents as numbers; none of
// them is an element or a term.
TEST(TleReader, NonFiniteFieldsAreRefused) {
  // `line` selects which base line is patched, and each text fills its field so that no old digits
  // remain. The messages quote decimal fields trimmed, as in 'nan', but exponent fields with their
  // blanks, as in ' nan  -3'. A field with "nan" or "inf" as its mantissa is refused even when a
  // valid exponent follows.
  const struct {
    int line;
    std::size_t column;
    const char* text;
    const char* message;
  } cases[] = {
      {1, 21, "nan         ", "TLE epoch day-of-year must be finite (got 'nan')"},
      {1, 34, "       inf", "TLE mean motion dot must be finite (got 'inf')"},
      {1, 45, " nan  -3", "TLE mean motion dot dot must be finite (got ' nan  -3')"},
      {1, 54, "9.9e9999", "TLE b term must be finite (got '9.9e9999')"},
      {1, 54, "-inf  -1", "TLE b term must be finite (got '-inf  -1')"},
      {2, 9, "     nan", "TLE inclination must be finite (got 'nan')"},
      {2, 18, "-inf    ", "TLE ascending node must be finite (got '-inf')"},
      {2, 35, "1e999   ", "TLE argument of periapsis must be finite (got '1e999')"},
      {2, 44, "Infinity", "TLE mean anomaly must be finite (got 'Infinity')"},
  };
  for (const auto& c : cases) {
    const std::string line1 = c.line == 1 ? with(ISS1, c.column, c.text) : ISS1;
    const std::string line2 = c.line == 2 ? with(ISS2, c.column, c.text) : ISS2;
    EXPECT_EQ(error_of(line1, line2), std::string(c.message) + " in line: " + (c.line == 1 ? line1 : line2)) << c.text;
  }
  // Mean motion keeps its own message, and a type-4 agom that fails as a decimal is read once
  // more as an exponent field; a type-6 outgassing is checked too.
  const std::string infinite_motion = with(ISS2, 53, "        inf");
  EXPECT_EQ(error_of(ISS1, infinite_motion), "Unable to parse mean motion from TLE line: " + infinite_motion);
  EXPECT_EQ(error_of(ISS1, with(ISS2, 53, "      1e400")).substr(0, 33), "Unable to parse mean motion from ");
  // The exponent reading is the last one tried for agom, so the message quotes the untrimmed field
  // and reports a parse failure. Outgassing has only the decimal reading, so its text is trimmed
  // and the finite check speaks instead.
  const std::string agom = with(with(ISS1, 45, "     nan"), 63, "4");
  EXPECT_EQ(error_of(agom), "Unable to parse TLE agom (got '     nan') in line: " + agom);
  const std::string outgassing = with(with(ISS1, 45, "    -inf"), 63, "6");
  EXPECT_EQ(error_of(outgassing), "TLE outgassing must be finite (got '-inf') in line: " + outgassing);
}

TEST(TleReader, TrailingWhiteSpaceAndMissingChecksumAreAccepted) {
  EXPECT_EQ(parse(ISS1 + " \r\n", ISS2 + "\n").satellite_number, 25544u);
  // The revolution number ends in column 68, so a line cut there has lost its checksum and no
  // data.
  EXPECT_EQ(parse(ISS1.substr(0, 68), ISS2.substr(0, 68)).revolution_number, 56353u);
}

TEST(TleReader, ReportsEachFailureWithItsMessage) {
  // One column fewer than the 68 that hold data, the longest line that is still too short.
  const std::string short1 = ISS1.substr(0, 67);
  const std::pair<std::string, std::string> cases[] = {
      {error_of("", ISS2), "TLE line numbers must start with '1' and '2', got:\n  line1: \n  line2: " + ISS2},
      {error_of(ISS1, ISS1),
       "TLE line numbers must start with '1' and '2', got:\n  line1: " + ISS1 + "\n  line2: " + ISS1},
      {error_of(short1), "TLE line1 is too short to parse (len=67, need 68): " + short1},
      {error_of(ISS1, ISS2.substr(0, 60)), "TLE line2 is too short to parse (len=60, need 68): " + ISS2.substr(0, 60)},
      {error_of(with(ISS1, 19, "x8")), "Unable to parse TLE epoch year (got 'x8') in line: " + with(ISS1, 19, "x8")},
      {error_of(with(ISS1, 21, "26x")),
       "Unable to parse TLE epoch day-of-year (got '26x.51782528') in line: " + with(ISS1, 21, "26x")},
      {error_of(with(ISS1, 3, "     ")), "TLE satellite number is empty in line: " + with(ISS1, 3, "     ")},
      {error_of(with(ISS1, 3, "I0001")),
       "Invalid Alpha-5 satellite number leading character (got 'I0001') in line: " + with(ISS1, 3, "I0001")},
      {error_of(with(ISS1, 3, "O0001")),
       "Invalid Alpha-5 satellite number leading character (got 'O0001') in line: " + with(ISS1, 3, "O0001")},
      {error_of(with(ISS1, 3, "A00-1")),
       "Unable to parse Alpha-5 satellite number (got 'A00-1') in line: " + with(ISS1, 3, "A00-1")},
      {error_of(with(ISS1, 3, "2554x")),
       "Unable to parse TLE satellite number (got '2554x') in line: " + with(ISS1, 3, "2554x")},
      {error_of(with(ISS1, 8, " ")), "classification code is empty"},
      {error_of(with(ISS1, 8, "X")), "unrecognized classification code 'X'; expected one of 'U', 'C', 'S'"},
      {error_of(with(ISS1, 63, "x")), "Unable to parse TLE ephemeris type (got 'x') in line: " + with(ISS1, 63, "x")},
      {error_of(with(ISS1, 65, " -12")),
       "Unable to parse TLE element set number (got '-12') in line: " + with(ISS1, 65, " -12")},
      {error_of(ISS1, with(ISS2, 64, "     ")),
       "Unable to parse TLE revolution number (got '') in line: " + with(ISS2, 64, "     ")},
      {error_of(ISS1, with(ISS2, 9, "51.6x16")),
       "Unable to parse TLE inclination (got '51.6x166') in line: " + with(ISS2, 9, "51.6x16")},
      {error_of(ISS1, with(ISS2, 18, "        ")),
       "Unable to parse TLE ascending node (got '') in line: " + with(ISS2, 18, "        ")},
      {error_of(ISS1, with(ISS2, 27, "-006703")),
       "Unable to parse TLE eccentricity (got '-006703') in line: " + with(ISS2, 27, "-006703")},
      {error_of(ISS1, with(ISS2, 35, "1x0.5360")),
       "Unable to parse TLE argument of periapsis (got '1x0.5360') in line: " + with(ISS2, 35, "1x0.5360")},
      {error_of(ISS1, with(ISS2, 44, "3x5.0288")),
       "Unable to parse TLE mean anomaly (got '3x5.0288') in line: " + with(ISS2, 44, "3x5.0288")},
      {error_of(ISS1, with(ISS2, 53, "15.7x125391")),
       "Unable to parse mean motion from TLE line: " + with(ISS2, 53, "15.7x125391")},
      {error_of(ISS1, with(ISS2, 53, "        0.0")),
       "0 mean motion from TLE line must be positive: " + with(ISS2, 53, "        0.0")},
      {error_of(ISS1, with(ISS2, 53, "         -1")),
       "-1 mean motion from TLE line must be positive: " + with(ISS2, 53, "         -1")},
      {error_of(with(ISS1, 34, "  .000x182")),
       "Unable to parse TLE mean motion dot (got '.000x182') in line: " + with(ISS1, 34, "  .000x182")},
      {error_of(with(ISS1, 45, " 0000x-0")),
       "Unable to parse TLE mean motion dot dot (got ' 0000x-0') in line: " + with(ISS1, 45, " 0000x-0")},
      {error_of(with(ISS1, 54, " 1234.5-")), "Unable to parse TLE b term"},
      {error_of(with(ISS1, 54, " 11606-x")),
       "Unable to parse TLE b term (got ' 11606-x') in line: " + with(ISS1, 54, " 11606-x")},
      {error_of(with(with(ISS1, 45, " 1x345-1"), 63, "4")),
       "Unable to parse TLE agom (got ' 1x345-1') in line: " + with(with(ISS1, 45, " 1x345-1"), 63, "4")},
      {error_of(with(with(ISS1, 45, " 0.0x120"), 63, "6")),
       "Unable to parse TLE outgassing (got '0.0x120') in line: " + with(with(ISS1, 45, " 0.0x120"), 63, "6")},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(TleReader, SplitMultiByteCharactersAreMissingFields) {
  // "é" is two bytes: placed at columns 7-8 it splits both the number and the classification.
  const std::string split = ISS1.substr(0, 6) + "\xC3\xA9" + ISS1.substr(8);
  EXPECT_EQ(error_of(split), "TLE missing satellite number in line: " + split);
  // The two bytes straddle column 17, the last of the designator, and the blank column 18.
  const std::string designator = ISS1.substr(0, 16) + "\xC3\xA9" + ISS1.substr(18);
  EXPECT_EQ(error_of(designator), "TLE line1 missing international designator");
  // Here the whole character lies inside the b term, so the field can be extracted and is refused
  // for its content instead of being called missing. The literal is split after \xA9 because a hex
  // escape would otherwise swallow the digits 4 and 5.
  const std::string drag = ISS1.substr(0, 54) +
                           "1\xC3\xA9"
                           "45-3" +
                           ISS1.substr(61);
  EXPECT_EQ(error_of(drag),
            "TLE b term contains non-ASCII characters (got '-1\xC3\xA9"
            "45-3') in line: " +
                drag);
}

TEST(TleWriter, FieldFormatters) {
  // The mantissa is scaled to lie from 0.1 up to 1, so 5.0 is written as 0.50000e+1. Rounding to
  // five digits can carry: 0.999999999 becomes 0.10000e+1, and 0.999996e-10 becomes 0.10000e-9,
  // which just brings its exponent back to one digit. Smaller values such as 1e-12 are written as
  // zero, and negative zero loses its sign.
  const std::pair<double, const char*> exponent[] = {
      {1.2345e-4, " 12345-3"},   {-1.2345e-4, "-12345-3"}, {5.0, " 50000+1"},        {0.5, " 50000+0"},
      {0.0, " 00000-0"},         {1e-12, " 00000-0"},      {-0.0, " 00000-0"},       {0.999999999, " 10000+1"},
      {-0.11606e-4, "-11606-4"}, {9.99994e8, " 99999+9"},  {-9.99994e8, "-99999+9"}, {0.999996e-10, " 10000-9"}};
  for (const auto& [value, text] : exponent) EXPECT_EQ(nv::format_exponent_field(value, "b term"), text) << value;
  // One exponent digit: what rounds past 0.99999e9 has no field, and neither has a non-finite value.
  EXPECT_EQ(nv::format_exponent_field(9.99996e8, "agom").error().message(),
            "TLE agom 999996000 cannot be written: its field holds magnitudes up to 999990000");
  // The message gives NaN without a sign, although the value passed in is negated.
  EXPECT_EQ(nv::format_exponent_field(-NAN, "b term").error().message(),
            "TLE b term NaN cannot be written: it is not a finite number");
  // The ten columns hold eight decimals, the point and one leading character. That character is a
  // blank or minus for values below one, with the zero before the point dropped, or a units digit
  // as in 9.50000000. A negative value therefore has no room for a units digit.
  EXPECT_EQ(*nv::format_mean_motion_dot_field(0.00012345), " .00012345");
  EXPECT_EQ(*nv::format_mean_motion_dot_field(-0.00012345), "-.00012345");
  EXPECT_EQ(*nv::format_mean_motion_dot_field(9.5), "9.50000000");
  EXPECT_EQ(*nv::format_mean_motion_dot_field(-0.999999994), "-.99999999");
  // The range is judged after rounding to eight decimals: 9.999999996 would become 10.00000000 and
  // -0.999999996 would become -1.00000000, each one character too wide.
  for (double wide : {12.5, 9.999999996, -0.999999996, -1.5}) {
    EXPECT_FALSE(nv::format_mean_motion_dot_field(wide)) << wide;
  }
  EXPECT_EQ(nv::format_mean_motion_dot_field(-1.5).error().message(),
            "TLE mean motion dot -1.5 cannot be written: its field holds -0.99999999 to 9.99999999");
  // Digits add their value and each minus adds one, so the sum is 1 + 1 + 2 + 1 + 3 = 8.
  EXPECT_EQ(nv::tle_checksum("1-2-3"), 8);
  // Text beyond column 68 is dropped before the digit is appended. The 68 remaining dashes sum to
  // 68, and the last digit of that sum is 8.
  EXPECT_EQ(nv::tle_line_with_checksum(std::string(70, '-')), std::string(68, '-') + "8");
}

TEST(TleWriter, ClassicSetWritesBackItsLines) {
  const TLE tle = parse(ISS1);
  // The comparison covers blanks, signs and the checksum, so a change in how any field is padded
  // or signed shows up here.
  EXPECT_EQ(*tle.format_line1(), ISS1);
  EXPECT_EQ(*tle.format_line2(), ISS2);
}

// Written lines read back to the same record and the same lines.
void expect_round_trip(const TLE& tle) {
  const auto line1 = tle.format_line1();
  const auto line2 = tle.format_line2();
  // The lines are dereferenced next, so a refusal has to end the helper. ASSERT returns from this
  // function alone; the calling test carries on with its next record.
  ASSERT_TRUE(line1 && line2);
  ASSERT_EQ(line1->size(), 69u);
  const TLE again = parse(*line1, *line2);
  EXPECT_EQ(again.satellite_number, tle.satellite_number) << *line1;
  EXPECT_EQ(again.element_set_number, tle.element_set_number) << *line1;
  // Exact equality is fair here because callers pass records that were read from columns, so the
  // epoch already sits on the field's eight-decimal grid.
  EXPECT_EQ(again.mean_elements.epoch, tle.mean_elements.epoch) << *line1;
  EXPECT_EQ(again.force_terms, tle.force_terms) << *line1;
  // The comparison is between two written lines, not with the original input, so an input with
  // another spelling of the same value may be normalised on the first write.
  EXPECT_EQ(*again.format_line1(), *line1);
  EXPECT_EQ(*again.format_line2(), *line2);
}

TEST(TleWriter, RoundTripsNumbersEpochsAndTerms) {
  expect_round_trip(parse(ISS1));
  for (const char* number : {"A0001", "Z9999", "99999", "   42"}) {
    expect_round_trip(parse(with(ISS1, 3, number), with(ISS2, 3, number)));
  }
  // The blank field reads as 99999, which is wider than its four columns, so the writer needs a
  // form that reads back as 99999.
  expect_round_trip(parse(with(ISS1, 65, "    ")));
  expect_round_trip(parse(with(with(ISS1, 45, " 12345-1"), 63, "4")));
  expect_round_trip(parse(with(with(with(ISS1, 34, "   12345-3"), 45, " 0.00120"), 63, "6")));
  // Largest mantissa with the smallest exponent, -0.99999e-9, where any extra rounding would
  // change the exponent.
  expect_round_trip(parse(with(ISS1, 54, "-99999-9")));

  TLE tle = parse(ISS1);
  // 1957-01-01, 1957-06-30, 2024-12-22, 2056-12-31T12:00 (day 366 of a leap year).
  for (double mjd : {35839.0, 36019.5, 60666.25, 72363.5, 72363.9999}) {
    tle.mean_elements.epoch = nv::ModifiedJulianDate::from_float(mjd, nv::TimeSystem::UTC);
    const TLE again = parse(*tle.format_line1(), *tle.format_line2());
    // Eight decimals of a day leave an error of at most half the last digit, 0.5e-8 day. The
    // additional 1e-9 covers floating-point error in the MJD values.
    EXPECT_NEAR(again.mean_elements.epoch.as_mjd(), mjd, 0.5e-8 + 1e-9) << *tle.format_line1();
    // Rounding may happen on the first write alone. If the second write moved the epoch again,
    // repeated saving would let it drift.
    EXPECT_EQ(*again.format_line1(), *tle.format_line1());
  }
}

// Two-digit years name 1957..2056 only: an epoch outside would read back a century off, so the
// writer refuses it. An epoch whose day rounds up to the end of its year is written as day 1 of
// the next, where the reader puts it (the reader refuses a day past the year's end).
TEST(TleWriter, EpochsOutsideTheTwoDigitYearsAreRefused) {
  TLE tle = parse(ISS1);
  // The last row lies in 2056 but only 0.1 ms before its end. It rounds up to day 1 of 2057, so
  // the year has to be checked after rounding and not on the epoch as given.
  const std::pair<nv::ModifiedJulianDate, const char*> refused[] = {
      {nv::ModifiedJulianDate(35838, 86'399'000'000'000, nv::TimeSystem::UTC), "1956-12-31T23:59:59.000000000Z"},
      {nv::ModifiedJulianDate(72364, 0, nv::TimeSystem::UTC), "2057-01-01T00:00:00.000000000Z"},
      {nv::ModifiedJulianDate(72443, 123, nv::TimeSystem::UTC), "2057-03-21T00:00:00.000000123Z"},
      {nv::ModifiedJulianDate(72363, 86'399'999'900'000, nv::TimeSystem::UTC), "2056-12-31T23:59:59.999900000Z"},
  };
  for (const auto& [epoch, text] : refused) {
    tle.mean_elements.epoch = epoch;
    EXPECT_EQ(tle.format_line1().error().message(),
              std::string("TLE epoch must fall in the years 1957 to 2056 that a two-digit year names, got ") + text);
    EXPECT_TRUE(tle.format_line2()) << text;
  }
  // Within 0.432 ms of the end of 2023 and of 1956: written as 1 January of the next year.
  tle.mean_elements.epoch = nv::ModifiedJulianDate(60309, 86'399'999'900'000, nv::TimeSystem::UTC);
  EXPECT_EQ(tle.format_line1()->substr(18, 14), "24001.00000000");
  EXPECT_EQ(parse(*tle.format_line1()).mean_elements.epoch, nv::ModifiedJulianDate(60310, 0, nv::TimeSystem::UTC));
  // The mirror image of the last refused case: the epoch is in 1956, yet its rounded form is day 1
  // of 1957, which two digits can name.
  tle.mean_elements.epoch = nv::ModifiedJulianDate(35838, 86'399'999'900'000, nv::TimeSystem::UTC);
  EXPECT_EQ(tle.format_line1()->substr(18, 14), "57001.00000000");
}

TEST(TleWriter, RefusesNumbersFiveColumnsCannotHold) {
  // The reader accepts number 0 but the writer does not, so a record that was read successfully is
  // not guaranteed to be writable.
  TLE tle = parse(with(ISS1, 3, "00000"), with(ISS2, 3, "00000"));
  EXPECT_EQ(tle.format_line1().error().message(), "NORAD ID must be > 0 and < 340000, got 0");
  // One past 339999, the number written as "Z9999". Both lines carry the number, so each formatter
  // has to check it.
  tle.satellite_number = 340000;
  EXPECT_EQ(tle.format_line2().error().message(), "NORAD ID must be > 0 and < 340000, got 340000");
}

TEST(TleWriter, BlankDesignatorAndLongTextsKeepTheColumns) {
  TLE tle = parse(ISS1);
  // A blank designator is replaced by a filler text, so the original blanks do not come back when
  // the line is read.
  tle.international_designator = "   ";
  EXPECT_EQ(tle.format_line1()->substr(9, 8), "99999A  ");
  // Cutting after eight bytes would leave half a character, so the whole character is dropped and
  // a blank fills column 17.
  tle.international_designator = "1234567\xC3\xA9";  // the ninth byte would split "é"
  EXPECT_EQ(tle.format_line1()->substr(9, 8), "1234567 ");
  EXPECT_EQ(tle.format_line1()->size(), 69u);
  // Eight bytes, however many characters: the later fields keep their columns.
  const std::pair<const char*, const char*> designators[] = {
      {"\xC3\xA9", "\xC3\xA9      "}, {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE6\x97\xA5\xE6\x9C\xAC  "}};
  for (const auto& [designator, field] : designators) {
    tle.international_designator = designator;
    const TLE again = parse(*tle.format_line1());
    EXPECT_EQ(again.international_designator, field);
    EXPECT_EQ(again.mean_elements.epoch, tle.mean_elements.epoch);
  }
}

// Records built in code can hold what no field can: each is refused by name rather than
// written as a line that spills into the next field or reads back as another set.
TEST(TleWriter, RefusesElementsTheirColumnsCannotHold) {
  const TLE iss = parse(ISS1);
  const double deg = 0.017453292519943295;
  // Each call starts from a fresh copy of a valid set, so a refusal can come only from the one
  // changed element. A line that gets written is returned with the nine-character prefix "written:
  // ", which is why a later check starts at index 9.
  const auto line2_error = [&](auto change) {
    TLE tle = iss;
    change(tle.mean_elements.elements);
    const auto line = tle.format_line2();
    return line ? "written: " + *line : line.error().message();
  };
  using Elements = nv::KeplerianElements;
  EXPECT_EQ(line2_error([&](Elements& e) { e.inclination = -5 * deg; }),
            "TLE inclination -5 deg cannot be written: the reader takes 0 to 180 deg");
  EXPECT_EQ(line2_error([&](Elements& e) { e.inclination = 180.0002 * deg; }).substr(0, 29),
            "TLE inclination 180.0002 deg ");
  EXPECT_EQ(line2_error([&](Elements& e) { e.ascending_node = NAN; }),
            "TLE ascending node NaN deg cannot be written: it is not a finite number");
  // The value is finite in radians and overflows when converted to degrees, so the finite check
  // has to come after the conversion.
  EXPECT_EQ(line2_error([&](Elements& e) { e.mean_anomaly = 1e308; }),
            "TLE mean anomaly inf deg cannot be written: it is not a finite number");
  EXPECT_EQ(line2_error([&](Elements& e) { e.eccentricity = -0.1; }),
            "TLE eccentricity -0.1 cannot be written: its field holds 0 to 0.9999999");
  // Below 1 as a number, but seven decimals round it to 1.0000000, and the field has no column for
  // a units digit.
  EXPECT_EQ(line2_error([&](Elements& e) { e.eccentricity = 0.99999996; }),
            "TLE eccentricity 0.99999996 cannot be written: its field holds 0 to 0.9999999");
  // The record stores the semi-major axis and the writer derives mean motion from it. A negative
  // axis therefore appears as a NaN mean motion, under that field's name.
  EXPECT_EQ(line2_error([&](Elements& e) { e.semi_major_axis = -7000.0; }),
            "TLE mean motion NaN rev/day cannot be written: it is not a finite number");
  // A mean motion below half the last decimal would read back as no orbit.
  EXPECT_EQ(line2_error([&](Elements& e) { e.semi_major_axis = 1e12; }).substr(0, 20), "TLE mean motion 0.00");
  // Just inside: a value a little below zero is written as 0, the argument of periapsis wraps.
  // Within half the last written digit of 180 it is written as 180.
  EXPECT_EQ(line2_error([&](Elements& e) { e.inclination = 180.00004 * deg; }).substr(9, 16), "2 25544 180.0000");
  TLE edge = iss;
  edge.mean_elements.elements.inclination = -1e-9;
  edge.mean_elements.elements.argument_of_periapsis = -1e-12;
  // -1e-9 rad is about -5.7e-8 deg, which vanishes at four decimals. The sign has to vanish too,
  // so that no "-0.0000" is written.
  EXPECT_EQ(edge.format_line2()->substr(8, 8), "  0.0000");
  // The wrapped angle is slightly below 360 and rounds up to it, so the field can show 360.0000
  // and not just values below that.
  EXPECT_EQ(edge.format_line2()->substr(34, 8), "360.0000");
  EXPECT_EQ(parse(ISS1, *edge.format_line2()).mean_elements.elements.inclination, 0.0);

  // The reader takes "-12.3456" because it fills exactly eight columns. The writer uses five
  // decimals, and -12.34560 would need nine.
  TLE type6 = parse(with(with(with(ISS1, 34, "   12345-3"), 45, "-12.3456"), 63, "6"));
  EXPECT_EQ(type6.format_line1().error().message(),
            "TLE outgassing -12.3456 cannot be written: its field holds -9.99999 to 99.99999");
  TLE typed = iss;
  typed.ephemeris_type = 12;
  EXPECT_EQ(typed.format_line1().error().message(),
            "TLE ephemeris type 12 cannot be written: its field holds one digit");
}

TEST(TleReader, FuzzedLinesEndInAValueOrAMessage) {
  // The fixed seed makes runs of one build repeat the same inputs, so a failing round can be
  // reproduced.
  std::mt19937_64 rng(20261213);
  const std::string alphabet = "0123456789 +-.eEAIOZUCSxnaif\t\xC3\xA9\x80";
  // Whole words the decimal reader accepts, and column shifts that move digits across fields.
  const std::string words[] = {"nan", "inf", "INF", "e999", "9999", "366.", "367"};
  for (int round = 0; round < 20000; ++round) {
    std::string lines[2] = {ISS1, ISS2};
    // One line is damaged per round and the other stays valid, so a round can get past the checks
    // on the untouched line.
    std::string& line = lines[rng() % 2];
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) {
      switch (rng() % 5) {
        case 4: {
          const std::string& word = words[rng() % std::size(words)];
          const std::size_t at = rng() % line.size();
          // The word is cut at the end of the line, so this edit overwrites columns without making
          // the line longer.
          line.replace(at, std::min(word.size(), line.size() - at), word);
          break;
        }
        case 0:
          line[rng() % line.size()] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          line.resize(rng() % (line.size() + 1));
          // The next edit takes a remainder by line.size(), so an empty line would mean a division
          // by zero. One character is put back to prevent that.
          if (line.empty()) line = "1";
          break;
        case 2:
          line.insert(rng() % line.size(), 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          line.erase(rng() % line.size(), 1);
          if (line.empty()) line = "2";
          break;
      }
    }
    const auto tle = TLE::parse_entry(std::nullopt, lines[0], lines[1]);
    if (tle) {
      const auto& e = tle->mean_elements.elements;
      for (double value :
           {e.inclination, e.ascending_node, e.argument_of_periapsis, e.mean_anomaly, tle->force_terms.mean_motion_dot,
            tle->force_terms.mean_motion_dot_dot, tle->force_terms.b_term, tle->force_terms.agom.value_or(0.0)}) {
        EXPECT_TRUE(std::isfinite(value)) << lines[0] << "\n" << lines[1];
      }
      const int year = tle->mean_elements.epoch.to_calendar_components().year;
      EXPECT_TRUE(year >= 1957 && year <= 2056) << lines[0];
      // The written epoch columns read back to the same instant.
      const auto line1 = tle->format_line1();
      // A set that was read may still be refused by the writer, for instance with satellite number
      // 0, so the epoch check runs only when a line exists.
      if (line1) {
        // Only the epoch columns are copied into the clean base line, so damage in other fields
        // cannot make this second read fail.
        const auto again = TLE::parse_entry(std::nullopt, with(ISS1, 19, line1->substr(18, 14)), ISS2);
        ASSERT_TRUE(again) << again.error().message();
        // Half of the last epoch decimal is 0.5e-8 day, or 0.000432 s. The bound adds a
        // microsecond for the time arithmetic.
        EXPECT_LE(std::abs((again->mean_elements.epoch - tle->mean_elements.epoch).in_seconds()), 0.000433) << lines[0];
      }
      (void)tle->format_line2();
    } else {
      EXPECT_FALSE(tle.error().message().empty());
    }
  }
}

TEST(MeanElements, ConversionsAgreeWithTheReader) {
  const double a = *nv::semi_major_axis_from_mean_motion(15.5, 398600.8);
  // Exact equality ties the reader to this conversion: a different formula or constant on either
  // side would show in the last bits.
  EXPECT_EQ(a, parse(ISS1, with(ISS2, 53, "15.50000000")).mean_elements.elements.semi_major_axis);
  EXPECT_NEAR(*nv::mean_motion_from_semi_major_axis(a, 398600.8), 15.5, 1e-12);
  EXPECT_EQ(nv::semi_major_axis_from_mean_motion(0.0, 398600.8).error().message(), "Mean motion must be positive");
  EXPECT_EQ(nv::mean_motion_from_semi_major_axis(-7000.0, 398600.8).error().message(),
            "Semi-major axis must be positive");
  // NaN is not reported as non-positive but passes through as a value, so a caller has to test the
  // result with isfinite as well as look for an error.
  EXPECT_TRUE(std::isnan(*nv::semi_major_axis_from_mean_motion(NAN, 398600.8)));
}

TEST(MeanElements, KozaiAndBrouwerInvertEachOther) {
  // This inclination has cos² i = 1/3, where the correction factor 3 cos² i - 1 is zero. The two
  // mean motions then coincide and each conversion returns its input.
  const double critical = 0.9553166181245093;
  EXPECT_NEAR(nv::kozai_to_brouwer(0.1, critical, 15.0), 15.0, 1e-12);
  EXPECT_NEAR(nv::brouwer_to_kozai(0.1, critical, 15.0), 15.0, 1e-12);
  for (double e : {0.0, 0.01, 0.3, 0.7}) {
    for (double i : {0.1, 0.9, 1.2, 2.5}) {
      for (double n : {1.0027, 2.0, 15.7}) {
        const double brouwer = nv::kozai_to_brouwer(e, i, n);
        // The sign of 3 cos² i - 1 sets the direction of the correction. At i = 0.1, cos² i is
        // about 0.99 and the Brouwer value is lower; at i = 1.2 it is about 0.13 and the value is
        // higher.
        EXPECT_EQ(brouwer<n, std::cos(i) * std::cos(i)> 1.0 / 3.0) << e << " " << i << " " << n;
        EXPECT_NEAR(nv::brouwer_to_kozai(e, i, brouwer), n, 1e-12 * n) << e << " " << i << " " << n;
      }
    }
  }
  // The correction divides by a power of 1 - e², which is zero at e = 1. The result is NaN and not
  // an error object.
  EXPECT_TRUE(std::isnan(nv::kozai_to_brouwer(1.0, 0.5, 15.0)));
}

TEST(MeanElements, DragTermScale) {
  // A b term of 1e-4 becomes about 1.274e-3. The factor is linear, so the negative value below
  // keeps its sign both ways.
  EXPECT_EQ(nv::b_star_to_drag_coefficient(1e-4), 1e-4 * 12.741621);
  EXPECT_NEAR(nv::drag_coefficient_to_b_star(nv::b_star_to_drag_coefficient(-3.7e-5)), -3.7e-5, 1e-20);
}

}  // namespace
