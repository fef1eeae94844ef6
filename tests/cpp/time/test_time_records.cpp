// Epoch and span records: normalisation, saturation, arithmetic, ordering, hash, JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "time/epoch_json.hpp"
#include "time/modified_julian_date.hpp"

namespace {

using nv::MAX_EPOCH_DAYS;
using nv::ModifiedJulianDate;
using nv::NANOSECONDS_PER_DAY;
using nv::TimeSpan;
using nv::TimeSystem;

// The largest nanosecond value a normalised epoch can hold; one more carries into the next day.
constexpr std::int64_t LAST_NS = NANOSECONDS_PER_DAY - 1;

void expect_epoch(const ModifiedJulianDate& e, std::int64_t days, std::int64_t ns, TimeSystem system) {
  EXPECT_EQ(e.days(), days);
  EXPECT_EQ(e.nanoseconds(), ns);
  EXPECT_EQ(e.time_system(), system);
}

// Nanoseconds end up in 0..LAST_NS by a floored carry, so 1 ns before day 0 is the last nanosecond
// of day -1. When the day leaves the allowed range, the whole epoch saturates: the top end becomes
// the last nanosecond of the last day and the bottom end the first of the first day. In the last
// row INT64_MAX nanoseconds hold 106,751 whole days, which gives day 106,748.
TEST(TimeRecords, NormalisationCarriesAndSaturates) {
  struct Case {
    std::int64_t days, ns;
    std::int64_t want_days, want_ns;
  };
  const Case cases[] = {
      {0, -1, -1, LAST_NS},
      {5, 2 * NANOSECONDS_PER_DAY + 7, 7, 7},
      {MAX_EPOCH_DAYS, NANOSECONDS_PER_DAY, MAX_EPOCH_DAYS, LAST_NS},
      {-MAX_EPOCH_DAYS, -1, -MAX_EPOCH_DAYS, 0},
      {INT64_MAX, INT64_MAX, MAX_EPOCH_DAYS, LAST_NS},
      {INT64_MIN, INT64_MIN, -MAX_EPOCH_DAYS, 0},
      {-3, INT64_MAX, -3 + INT64_MAX / NANOSECONDS_PER_DAY, INT64_MAX % NANOSECONDS_PER_DAY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.days << " " << c.ns);
    expect_epoch(ModifiedJulianDate::normalized(c.days, c.ns, TimeSystem::TT), c.want_days, c.want_ns, TimeSystem::TT);
  }
}

// Unlike normalized, adding or subtracting a span holds just the day at the limit and keeps the
// computed nanoseconds. The last day plus one day and 5 ns therefore stays on the last day at 5
// ns, not at LAST_NS.
TEST(TimeRecords, SpanArithmeticCarriesAndClampsOnlyDays) {
  expect_epoch(ModifiedJulianDate(60000, LAST_NS, TimeSystem::UTC) + TimeSpan{0, 1}, 60001, 0, TimeSystem::UTC);
  expect_epoch(ModifiedJulianDate(60000, 0, TimeSystem::TAI) - TimeSpan{0, 1}, 59999, LAST_NS, TimeSystem::TAI);
  expect_epoch(ModifiedJulianDate(MAX_EPOCH_DAYS, 0, TimeSystem::UTC) + TimeSpan{1, 5}, MAX_EPOCH_DAYS, 5,
               TimeSystem::UTC);
  // Taking away 5 ns borrows a day, which leaves NANOSECONDS_PER_DAY - 5; the day is then clamped
  // by itself.
  expect_epoch(ModifiedJulianDate(-MAX_EPOCH_DAYS, 0, TimeSystem::UTC) - TimeSpan{1, 5}, -MAX_EPOCH_DAYS,
               NANOSECONDS_PER_DAY - 5, TimeSystem::UTC);
  // Unnormalised spans take the general path and agree with the normalised equivalent.
  const ModifiedJulianDate e(60000, 1000, TimeSystem::GPS);
  EXPECT_EQ(e + (TimeSpan{0, 3 * NANOSECONDS_PER_DAY + 5}), e + (TimeSpan{3, 5}));
  EXPECT_EQ(e - (TimeSpan{2, -NANOSECONDS_PER_DAY}), e - (TimeSpan{1, 0}));
  // The nanoseconds still wrap correctly although the plain sum INT64_MAX + 1000 would overflow 64
  // bits.
  expect_epoch(e + (TimeSpan{INT64_MAX, INT64_MAX}), MAX_EPOCH_DAYS,
               (INT64_MAX % NANOSECONDS_PER_DAY + 1000) % NANOSECONDS_PER_DAY, TimeSystem::GPS);
  EXPECT_EQ((TimeSpan{0, 1}) + e, e + (TimeSpan{0, 1}));
}

// The fields compare as days, then nanoseconds, then time system. With equal days and nanoseconds
// TAI sorts before TT, although the two epochs are different instants.
TEST(TimeRecords, OrderingIsFieldByFieldWithoutConversion) {
  const ModifiedJulianDate tt(60000, 0, TimeSystem::TT);
  const ModifiedJulianDate tai(60000, 0, TimeSystem::TAI);
  EXPECT_NE(tt, tai);
  EXPECT_LT(tai, tt);
  EXPECT_LT(ModifiedJulianDate(59999, LAST_NS, TimeSystem::GPS), tai);
  // Equal hashes do not imply equal epochs: these two differ in their time system and still share
  // one.
  EXPECT_EQ(tt.hash(), tai.hash());
}

// A span keeps its nanoseconds non-negative, so minus half a day is day -1 plus 43,200 s. The full
// range, from the first nanosecond of the first day to the last of the last, fits in a span
// without saturating. The midpoint of 60000.5 and 60001.0 is 60000.75, or 64,800 s into day 60000.
TEST(TimeRecords, DifferenceInOneSystem) {
  const ModifiedJulianDate a(60001, 0, TimeSystem::UTC);
  const ModifiedJulianDate b(60000, 43'200'000'000'000, TimeSystem::UTC);
  EXPECT_EQ(a - b, (TimeSpan{0, 43'200'000'000'000}));
  EXPECT_EQ(b - a, (TimeSpan{-1, 43'200'000'000'000}));
  EXPECT_EQ(*ModifiedJulianDate::max(TimeSystem::TT).difference(ModifiedJulianDate::min(TimeSystem::TT)),
            (TimeSpan{2 * MAX_EPOCH_DAYS, LAST_NS}));
  // Midpoint is exact for short spans and lands in the first epoch's system.
  expect_epoch(b.midpoint(a), 60000, 64'800'000'000'000, TimeSystem::UTC);
}

// NaN becomes a zero span, while infinities and huge values stop at the limits. Negative values
// floor to the day below: -1.5 s is day -1 plus 86,398.5 s. Likewise -2.5 ns rounds to -3 ns,
// which is LAST_NS - 2 on day -1.
TEST(TimeRecords, SpanFromSecondsRoundsAndSaturates) {
  const double nan = std::nan("");
  const double inf = INFINITY;
  struct Case {
    double seconds;
    TimeSpan want;
  };
  const Case cases[] = {
      {nan, {0, 0}},
      {inf, {MAX_EPOCH_DAYS, LAST_NS}},
      {-inf, {-MAX_EPOCH_DAYS, 0}},
      {1e300, {MAX_EPOCH_DAYS, LAST_NS}},
      {86400.0, {1, 0}},
      {-1.5, {-1, 86'398'500'000'000}},
      {2.5e-9, {0, 3}},  // halves away from zero
      {-2.5e-9, {-1, LAST_NS - 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(TimeSpan::from_seconds(c.seconds), c.want);
  }
  EXPECT_EQ(TimeSpan::from_hours(-1), (TimeSpan{-1, 82'800'000'000'000}));
  EXPECT_EQ(TimeSpan::from_days(nan).in_seconds(), 0.0);
}

// A TimeSpan can be built from any pair of integers, so the readers must accept values that were
// never normalised. INT64_MIN days would be about -8e23 s, but in_seconds stops at the lowest
// 64-bit integer, -2^63.
TEST(TimeRecords, SpanReadersCopeWithAnyPair) {
  EXPECT_DOUBLE_EQ((TimeSpan{MAX_EPOCH_DAYS + 1, 0}).in_seconds(), 9.223372036854776e18);
  EXPECT_EQ((TimeSpan{INT64_MIN, 0}).in_seconds(), -9.223372036854776e18);
  EXPECT_EQ((TimeSpan{-1, 43'200'000'000'000}).in_days(), -0.5);
  // Nanoseconds beyond one day still count: 90,000 s is 1.0416... days.
  EXPECT_EQ((TimeSpan{0, 90'000'000'000'000}).in_days(), 1.0416666666666667);
  EXPECT_EQ((TimeSpan{36525, 0}).in_centuries(), 1.0);
  EXPECT_EQ((TimeSpan{0, 90'000'000'000}).in_minutes(), 1.5);
}

TEST(TimeRecords, DebugForm) {
  EXPECT_EQ(ModifiedJulianDate(60000, 0, TimeSystem::TT).debug_string(),
            "ModifiedJulianDate { days: 60000, nanoseconds: 0, time_system: TT }");
}

// nlohmann::json sorts object keys by name, and that order happens to match days, nanoseconds,
// time_system.
TEST(TimeRecords, JsonWritesOrderedObject) {
  const nlohmann::json json = ModifiedJulianDate(60000, 43'200'000'000'000, TimeSystem::TAI);
  EXPECT_EQ(json.dump(), R"({"days":60000,"nanoseconds":43200000000000,"time_system":"TAI"})");
  EXPECT_EQ(nlohmann::json(TimeSystem::UT1).dump(), R"("UT1")");
}

TEST(TimeRecords, JsonReadsObjectsAndArrays) {
  struct Good {
    const char* text;
    std::int64_t days, ns;
    TimeSystem system;
  };
  // Members may come in any order, unknown ones are ignored, and a three-element array is read by
  // position. The time system may also be an object with the name as its key and null as its
  // value. Values are normalised on reading: 90,000 s on day 10 becomes day 11 at 3,600 s, and an
  // oversized day saturates.
  const Good good[] = {
      {R"({"nanoseconds":90000000000000,"days":10,"time_system":"GPS","note":1})", 11, 3'600'000'000'000,
       TimeSystem::GPS},
      {R"([10, 0, "UTC"])", 10, 0, TimeSystem::UTC},
      {R"({"days":1,"nanoseconds":0,"time_system":{"TDB":null}})", 1, 0, TimeSystem::TDB},
      {R"({"days":9223372036854775807,"nanoseconds":0,"time_system":"TT"})", MAX_EPOCH_DAYS, LAST_NS, TimeSystem::TT},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.text);
    const auto epoch = nlohmann::json::parse(g.text).get<ModifiedJulianDate>();
    expect_epoch(epoch, g.days, g.ns, g.system);
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  // Integers are strict: 1e3 is refused although it is whole, and 9223372036854775808 is one more
  // than an i64 holds. System names are case-sensitive, and an array must have exactly three
  // elements.
  const Bad bad[] = {
      {R"({"days":1,"nanoseconds":0})", "missing field `time_system`"},
      {R"({"nanoseconds":0,"time_system":"UTC"})", "missing field `days`"},
      {R"({"days":1.5,"nanoseconds":0,"time_system":"UTC"})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"days":1e3,"nanoseconds":0,"time_system":"UTC"})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"days":9223372036854775808,"nanoseconds":0,"time_system":"UTC"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"days":1,"nanoseconds":0,"time_system":"utc"})",
       "unknown variant `utc`, expected one of `UTC`, `TAI`, `TT`, `UT1`, `TDB`, `GPS`"},
      {R"([1, 0])", "invalid length 2, expected struct RawModifiedJulianDate with 3 elements"},
      {R"([1, 0, "UTC", 4])", "invalid length 4, expected struct RawModifiedJulianDate with 3 elements"},
      {R"("2024-01-01")", "invalid type: string \"2024-01-01\", expected struct RawModifiedJulianDate"},
  };
  // mjd_from_json returns the message as a value, whereas get on the same document has to throw a
  // json exception.
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    const auto read = nv::mjd_from_json(nlohmann::json::parse(b.text));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), b.message);
    EXPECT_THROW(nlohmann::json::parse(b.text).get<ModifiedJulianDate>(), nlohmann::json::exception);
  }
}

// This path reads the text directly, so its errors can end with a line and column. Apart from that
// position, the messages match those of the nlohmann path where both tests cover the same mistake.
TEST(TimeRecords, JsonTextReaderChecksMembers) {
  const auto read = [](std::string_view text) {
    return nv::json::read_document(text, [](nv::json::Reader& r) { return nv::read_modified_julian_date(r); });
  };
  struct Good {
    const char* text;
    ModifiedJulianDate want;
  };
  // An unknown member is skipped together with its nested content. Day -1 at -1 ns borrows a day
  // and becomes day -2 at its last nanosecond.
  const Good good[] = {
      {R"({"nanoseconds":90000000000000,"days":10,"time_system":"GPS","note":[1,{"a":2}]})",
       {11, 3'600'000'000'000, TimeSystem::GPS}},
      {R"( [10, 0, {"UT1": null}] )", {10, 0, TimeSystem::UT1}},
      {R"({"days":-1,"nanoseconds":-1,"time_system":"TT"})", {-2, NANOSECONDS_PER_DAY - 1, TimeSystem::TT}},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.text);
    const auto epoch = read(g.text);
    ASSERT_TRUE(epoch) << epoch.error().to_string();
    EXPECT_EQ(*epoch, g.want);
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  // A missing field or a wrong array length is reported at the closing bracket: column 30 for the
  // object without nanoseconds, column 19 for the five-element array. Extra elements are counted
  // to the end, so the length given is 5, not 4.
  const Bad bad[] = {
      {R"({"days":1,"days":2,"nanoseconds":0,"time_system":"UTC"})", "duplicate field `days` at line 1 column 17"},
      {R"({"days":1,"time_system":"UTC"})", "missing field `nanoseconds` at line 1 column 30"},
      {R"({"days":1,"nanoseconds":0.5,"time_system":"UTC"})",
       "invalid type: floating point `0.5`, expected i64 at line 1 column 25"},
      {R"({"days":1,"nanoseconds":0,"time_system":"utc"})",
       "unknown variant `utc`, expected one of `UTC`, `TAI`, `TT`, `UT1`, `TDB`, `GPS` at line 1 column 45"},
      {R"([1, 0])", "invalid length 2, expected struct RawModifiedJulianDate with 3 elements at line 1 column 6"},
      {R"([1, 0, "UTC", 4, 5])",
       "invalid length 5, expected struct RawModifiedJulianDate with 3 elements at line 1 column 19"},
      {R"(true)", "invalid type: boolean `true`, expected struct RawModifiedJulianDate at line 1 column 1"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    const auto epoch = read(b.text);
    ASSERT_FALSE(epoch);
    EXPECT_EQ(epoch.error().to_string(), b.message);
  }
  // The writer's output must match the nlohmann dump byte for byte and read back to the same
  // epoch.
  std::string written;
  nv::append_modified_julian_date(written, ModifiedJulianDate(60000, 43'200'000'000'000, TimeSystem::TAI));
  EXPECT_EQ(written, R"({"days":60000,"nanoseconds":43200000000000,"time_system":"TAI"})");
  EXPECT_EQ(*read(written), ModifiedJulianDate(60000, 43'200'000'000'000, TimeSystem::TAI));
}

}  // namespace
