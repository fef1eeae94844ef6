// The ephemeris JSON document: bit-exact round trips of random records, the member layout, the
// accepted forms (any member order, arrays, unknown members, null and missing optionals), the
// record-level messages, and a fuzz loop over mutated and truncated documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "elements/ephemeris.hpp"
#include "state_assertions.hpp"

using nv::CartesianState;
using nv::CartesianVector;
using nv::ContinuousTimeline;
using nv::Ephemeris;
using nv::ModifiedJulianDate;
using nv::ReferenceFrame;
using nv::TimeSystem;
using nv::UniformGrid;

namespace {

// Compares representations instead of values: `==` would take 0.0 and -0.0 as equal and would
// reject a NaN against the very same NaN.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Values over the whole exponent range, so the shortest-form writer meets every layout.
double random_double(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-300, 300);
  // The first exponent draw picks the range and a second one gives the value. Multiples of 40 (15
  // of the 601 possible draws) use the full -300 to 300; the rest divide by 30, which truncates to
  // -10 to 10. Most values therefore have ordinary magnitudes, with a very large or very small one
  // now and then. The result is finite, so the writer has no reason to turn it into null.
  return std::ldexp(mantissa(rng), exponent(rng) % 40 == 0 ? exponent(rng) : exponent(rng) / 30);
}

CartesianVector random_vector(std::mt19937_64& rng) {
  // Braced initialisation evaluates left to right, so x, y and z take their draws in that order.
  return {random_double(rng), random_double(rng), random_double(rng)};
}

// Builds a record whose parts are drawn independently: the grid, bounds and time line need not
// agree with the knots. A reader that recomputed one of them from the knots instead of taking the
// stored value would fail the round trip.
Ephemeris random_ephemeris(std::mt19937_64& rng) {
  constexpr TimeSystem systems[] = {TimeSystem::UTC, TimeSystem::TAI, TimeSystem::TT, TimeSystem::GPS};
  constexpr ReferenceFrame frames[] = {ReferenceFrame::TEME, ReferenceFrame::ITRF, ReferenceFrame::J2000};
  auto epoch = [&] {
    // The remainder is cast to signed before the subtraction, so days run from -50000 to 149999
    // without unsigned wraparound. The nanoseconds stay below one day of 86,400 s.
    return ModifiedJulianDate(static_cast<std::int64_t>(rng() % 200000) - 50000,
                              static_cast<std::int64_t>(rng() % 86'400'000'000'000), systems[rng() % 4]);
  };
  Ephemeris e;
  // A quote, a backslash, a newline and a control character each need escaping in JSON, and the
  // last two bytes form one UTF-8 character.
  e.satellite_id = std::string("sat \"") + std::to_string(rng()) + "\\\n\x01\xC3\xA9";
  // Keeps the low 32 bits, so negative numbers turn up as often as positive ones.
  e.norad_id = static_cast<std::int32_t>(rng());
  std::vector<CartesianState> knots;
  // Zero to five knots, so the empty list is covered too.
  for (std::size_t k = 0, n = rng() % 6; k < n; ++k) {
    // Time system and frame are drawn per knot, so one table can mix them.
    CartesianState s{epoch(), random_vector(rng), std::nullopt, std::nullopt, frames[rng() % 3]};
    // Velocity is present in about two of three knots and acceleration in one of three,
    // independently, so an acceleration without a velocity also occurs.
    if (rng() % 3) s.velocity = random_vector(rng);
    if (rng() % 3 == 0) s.acceleration = random_vector(rng);
    knots.push_back(s);
  }
  // Readers refuse knots out of time order.
  std::sort(knots.begin(), knots.end(),
            [](const CartesianState& a, const CartesianState& b) { return a.epoch < b.epoch; });
  e.knots = nv::EphemerisKnots(std::move(knots));
  e.uniform_grid = UniformGrid{epoch(), rng() % 2 ? std::optional(random_double(rng)) : std::nullopt, rng() % 2 == 0};
  // The pair is left unordered: the first bound may exceed the second, and it must still come back
  // as stored.
  if (rng() % 2) e.cached_radius_bounds = std::pair{random_double(rng), random_double(rng)};
  if (rng() % 2) {
    ContinuousTimeline line;
    line.anchor_utc = epoch();
    for (std::size_t k = 0, n = rng() % 3; k < n; ++k) line.leap_steps.emplace_back(random_double(rng), 1.0 + k);
    for (std::size_t k = 0, n = rng() % 5; k < n; ++k) line.tags_seconds.push_back(random_double(rng));
    const std::size_t n = line.tags_seconds.size();
    // This number is not part of the document; the reader works it out from the tags. The same
    // formula is needed here for the bits to agree after a round trip: tags 0, 60, 120 give 2 /
    // 120, and fewer than two tags give 0.
    line.inverse_mean_step =
        n >= 2 ? static_cast<double>(n - 1) / (line.tags_seconds.back() - line.tags_seconds.front()) : 0.0;
    e.continuous_timeline = line;
  }
  return e;
}

// Sizes and presence are asserted before elements are indexed or optionals dereferenced. A failed
// ASSERT returns from this helper alone, so the caller has to check for failure itself.
void expect_same_record(const Ephemeris& got, const Ephemeris& want) {
  EXPECT_EQ(got.satellite_id, want.satellite_id);
  EXPECT_EQ(got.norad_id, want.norad_id);
  ASSERT_EQ(got.knots.size(), want.knots.size());
  for (std::size_t i = 0; i < got.knots.size(); ++i) expect_same_state(got.knots[i], want.knots[i]);
  EXPECT_EQ(got.uniform_grid.start_epoch, want.uniform_grid.start_epoch);
  EXPECT_EQ(got.uniform_grid.is_uniform, want.uniform_grid.is_uniform);
  ASSERT_EQ(got.uniform_grid.step_seconds.has_value(), want.uniform_grid.step_seconds.has_value());
  if (got.uniform_grid.step_seconds) {
    EXPECT_TRUE(same_bits(*got.uniform_grid.step_seconds, *want.uniform_grid.step_seconds));
  }
  ASSERT_EQ(got.cached_radius_bounds.has_value(), want.cached_radius_bounds.has_value());
  if (got.cached_radius_bounds) {
    EXPECT_TRUE(same_bits(got.cached_radius_bounds->first, want.cached_radius_bounds->first));
    EXPECT_TRUE(same_bits(got.cached_radius_bounds->second, want.cached_radius_bounds->second));
  }
  ASSERT_EQ(got.continuous_timeline.has_value(), want.continuous_timeline.has_value());
  if (got.continuous_timeline) {
    const auto &g = *got.continuous_timeline, &w = *want.continuous_timeline;
    EXPECT_EQ(g.anchor_utc, w.anchor_utc);
    ASSERT_EQ(g.leap_steps.size(), w.leap_steps.size());
    for (std::size_t i = 0; i < g.leap_steps.size(); ++i) {
      EXPECT_TRUE(same_bits(g.leap_steps[i].first, w.leap_steps[i].first));
      EXPECT_TRUE(same_bits(g.leap_steps[i].second, w.leap_steps[i].second));
    }
    ASSERT_EQ(g.tags_seconds.size(), w.tags_seconds.size());
    for (std::size_t i = 0; i < g.tags_seconds.size(); ++i)
      EXPECT_TRUE(same_bits(g.tags_seconds[i], w.tags_seconds[i]));
    // Checks the reader's derivation, since this value has no member of its own in the text.
    EXPECT_TRUE(same_bits(g.inverse_mean_step, w.inverse_mean_step));
  }
}

// Uses EXPECT because ASSERT needs a function returning void. If the document is unexpectedly
// accepted, the failure is recorded and an empty string comes back.
std::string error_of(const std::string& text) {
  auto read = Ephemeris::from_json(text);
  EXPECT_FALSE(read.has_value()) << text;
  return read ? std::string() : read.error().message;
}

// These three strings build on one another and are initialised from top to bottom, so their order
// matters. They also match the writer's output character for character, including `60.0` and the
// explicit nulls, because WrittenLayout compares against them.
const std::string EPOCH = R"({"days":57750,"nanoseconds":0,"time_system":"UTC"})";
const std::string GRID = R"({"start_epoch":)" + EPOCH + R"(,"step_seconds":60.0,"is_uniform":true})";
const std::string STATE = R"({"epoch":)" + EPOCH +
                          R"(,"position":{"inner":[7000.0,0.0,0.0]},"velocity":null,"acceleration":null,)"
                          R"("reference_frame":"TEME"})";

}  // namespace

TEST(EphemerisJson, RandomRecordsRoundTripBitExactly) {
  // The fixed seed repeats the same sequence on each run, so a failing round can be reproduced.
  std::mt19937_64 rng(20261213);
  for (int round = 0; round < 2000; ++round) {
    const Ephemeris e = random_ephemeris(rng);
    const std::string text = e.to_json();
    auto read = Ephemeris::from_json(text);
    ASSERT_TRUE(read.has_value()) << read.error().to_string() << "\n" << text;
    expect_same_record(*read, e);
    // Writing the record again must give identical text, which also covers differences the field
    // comparison might miss.
    EXPECT_EQ(read->to_json(), text);
    // Failures inside the helper do not end this loop; without the break, one fault could be
    // reported for up to 2000 records.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(EphemerisJson, WrittenLayout) {
  Ephemeris e = Ephemeris::from_states("iss", -5,
                                       nv::CartesianState{ModifiedJulianDate(57750, 0, TimeSystem::UTC),
                                                          {7000.0, 0.0, 0.0},
                                                          std::nullopt,
                                                          std::nullopt,
                                                          ReferenceFrame::TEME},
                                       1);
  // Set by hand to match GRID. The bounds of 7000.0 expected below are not set here: they come
  // from the single position, at radius 7000.
  e.uniform_grid.step_seconds = 60.0;
  // The trailing 0 is the inverse mean step, which is absent from the expected text.
  e.continuous_timeline = ContinuousTimeline{ModifiedJulianDate(57750, 0, TimeSystem::UTC), {{10.0, 1.0}}, {0.0}, 0};
  EXPECT_EQ(e.to_json(), R"({"satellite_id":"iss","norad_id":-5,"states":[)" + STATE + R"(],"uniform_grid":)" + GRID +
                             R"(,"cached_radius_bounds":[7000.0,7000.0],"continuous_timeline":{"anchor_utc":)" + EPOCH +
                             R"(,"leap_steps":[[10.0,1.0]],"tags_seconds":[0.0]}})");

  // Non-finite values of the record's own numbers are written as null.
  e.uniform_grid.step_seconds = std::numeric_limits<double>::infinity();
  // One NaN beside a finite number shows that null replaces the single value and leaves its
  // neighbour alone.
  e.cached_radius_bounds = std::pair{std::nan(""), 1.0};
  e.continuous_timeline->tags_seconds = {std::nan("")};
  const std::string text = e.to_json();
  EXPECT_NE(text.find(R"("step_seconds":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("cached_radius_bounds":[null,1.0])"), std::string::npos);
  EXPECT_NE(text.find(R"("tags_seconds":[null])"), std::string::npos);
  // The output cannot be read back: null is accepted for the optional step, but not inside the
  // bounds or the tags.
  EXPECT_EQ(error_of(text), "invalid type: null, expected f64");
  // With those two members gone, the null step is the one trace of the infinity, and it reads back
  // as an absent step.
  e.cached_radius_bounds.reset();
  e.continuous_timeline.reset();
  auto read = Ephemeris::from_json(e.to_json());
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->uniform_grid.step_seconds.has_value());
}

TEST(EphemerisJson, AcceptedForms) {
  // Members in any order, an unknown member skipped, optionals missing.
  auto read = Ephemeris::from_json(R"({"uniform_grid":)" + GRID +
                                   R"(,"later":{"x":[1,{}]},"states":[],)"
                                   R"("norad_id":2147483647,"satellite_id":"a"})");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // The largest 32-bit value is accepted; RecordMessages refuses the next one up.
  EXPECT_EQ(read->norad_id, 2147483647);
  EXPECT_TRUE(read->knots.empty());
  EXPECT_FALSE(read->cached_radius_bounds || read->continuous_timeline);
  EXPECT_EQ(read->uniform_grid.step_seconds, 60.0);

  // Arrays: five values leave the time line absent; the grid and time line as arrays too.
  read = Ephemeris::from_json(R"(["a",1,[)" + STATE + R"(],[)" + EPOCH + R"(,null,false],[1,2.5]])");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->knots.size(), 1u);
  EXPECT_FALSE(read->uniform_grid.step_seconds.has_value());
  EXPECT_FALSE(read->uniform_grid.is_uniform);
  EXPECT_EQ(read->cached_radius_bounds, (std::pair{1.0, 2.5}));
  EXPECT_FALSE(read->continuous_timeline.has_value());

  // The time line's inverse mean step is derived from its tags.
  for (auto [tags, inverse] : {std::pair{std::string("[0,60,120]"), 1.0 / 60.0}, {std::string("[5]"), 0.0}}) {
    read = Ephemeris::from_json(R"(["a",1,[],)" + GRID + R"(,null,[)" + EPOCH + ",[]," + tags + "]]");
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    // Exact equality holds because 2 / 120 and 1 / 60 are the same real number, correctly rounded.
    EXPECT_EQ(read->continuous_timeline->inverse_mean_step, inverse);
  }
}

TEST(EphemerisJson, RecordMessages) {
  // The fragments carry no outer braces, and `grid` starts with a comma, so a case can leave a
  // member out or append a second copy.
  const std::string head = R"("satellite_id":"a","norad_id":1,"states":[])";
  const std::string grid = R"(,"uniform_grid":)" + GRID;
  const std::string line = R"("anchor_utc":)" + EPOCH + R"(,"leap_steps":[],"tags_seconds":[])";
  // Pairs of document and expected message. The repeated `uniform_grid` holds a 1, yet the
  // duplicate is what gets reported, so the name is checked before the value. The grid lacking
  // both its step and `is_uniform` names the latter, as the step is optional.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"norad_id":1,"states":[])" + grid + "}", "missing field `satellite_id`"},
      {R"({"satellite_id":"a","states":[])" + grid + "}", "missing field `norad_id`"},
      {R"({"satellite_id":"a","norad_id":1)" + grid + "}", "missing field `states`"},
      {"{" + head + "}", "missing field `uniform_grid`"},
      {"{" + head + R"(,"uniform_grid":{"is_uniform":true}})", "missing field `start_epoch`"},
      {"{" + head + R"(,"uniform_grid":{"start_epoch":)" + EPOCH + "}}", "missing field `is_uniform`"},
      {"{" + head + grid + R"(,"continuous_timeline":{"leap_steps":[],"tags_seconds":[]}})",
       "missing field `anchor_utc`"},
      {"{" + head + grid + R"(,"continuous_timeline":{"anchor_utc":)" + EPOCH + R"(,"tags_seconds":[]}})",
       "missing field `leap_steps`"},
      {"{" + head + grid + R"(,"continuous_timeline":{"anchor_utc":)" + EPOCH + R"(,"leap_steps":[]}})",
       "missing field `tags_seconds`"},
      {"{" + head + R"(,"states":[])" + grid + "}", "duplicate field `states`"},
      {"{" + head + grid + R"(,"uniform_grid":1})", "duplicate field `uniform_grid`"},
      {"{" + head + grid + R"(,"continuous_timeline":{)" + line + R"(,"tags_seconds":[]}})",
       "duplicate field `tags_seconds`"},
      {R"(["a",1,[],)" + GRID + "]", "invalid length 4, expected struct Ephemeris with 6 elements"},
      {R"(["a",1,[],[)" + EPOCH + ",1.0]]", "invalid length 2, expected struct UniformGrid with 3 elements"},
      {R"(["a",1,[],)" + GRID + R"(,null,[)" + EPOCH + "]]",
       "invalid length 1, expected struct ContinuousTimelineFields with 3 elements"},
      {"null", "invalid type: null, expected struct Ephemeris"},
      {"7", "invalid type: integer `7`, expected struct Ephemeris"},
      {"{" + head + R"(,"uniform_grid":"grid"})", "invalid type: string \"grid\", expected struct UniformGrid"},
      {"{" + head + grid + R"(,"continuous_timeline":3})",
       "invalid type: integer `3`, expected struct ContinuousTimelineFields"},
      {"{" + head + grid + R"(,"cached_radius_bounds":[1.0,null]})", "invalid type: null, expected f64"},
      {"{" + head + grid + R"(,"continuous_timeline":{"anchor_utc":)" + EPOCH +
           R"(,"leap_steps":[[null,1]],"tags_seconds":[]}})",
       "invalid type: null, expected f64"},
      {R"({"satellite_id":"a","norad_id":2147483648,"states":[])" + grid + "}",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"satellite_id":"a","norad_id":-2147483649,"states":[])" + grid + "}",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"satellite_id":null,"norad_id":1,"states":[])" + grid + "}", ""},
  };
  for (const auto& [text, message] : cases) {
    const std::string got = error_of(text);
    // An empty message means that refusal is required but its wording is left open.
    if (!message.empty()) {
      EXPECT_EQ(got, message) << text;
    }
  }
  // The lowest 32-bit value still fits, one above the refused -2147483649.
  EXPECT_TRUE(Ephemeris::from_json(R"({"satellite_id":"a","norad_id":-2147483648,"states":[])" + grid + "}"));
}

// Lookups assume ascending knots: a document whose states run backwards is refused with the
// two knots named, and so is one that repeats an epoch.
TEST(EphemerisJson, StatesOutOfTimeOrderAreRefused) {
  auto state_at = [](std::int64_t nanoseconds) {
    return R"({"epoch":{"days":57750,"nanoseconds":)" + std::to_string(nanoseconds) +
           R"(,"time_system":"UTC"},"position":{"inner":[7000.0,0.0,0.0]},"velocity":null,"acceleration":null,)"
           R"("reference_frame":"TEME"})";
  };
  auto document = [&](std::initializer_list<std::int64_t> times) {
    std::string states;
    // The comma goes before each state except the first.
    for (std::int64_t t : times) states += (states.empty() ? "" : ",") + state_at(t);
    return R"({"satellite_id":"a","norad_id":1,"states":[)" + states + R"(],"uniform_grid":)" + GRID + "}";
  };
  // States are numbered from zero in the message: they lie at 0 s, 60 s and 30 s, so state 2 falls
  // before state 1.
  EXPECT_EQ(error_of(document({0, 60'000'000'000, 30'000'000'000})),
            "ephemeris states out of time order: state 2 at 2016-12-28T00:00:30.000000000Z precedes state 1 at "
            "2016-12-28T00:01:00.000000000Z");
  // The first 43 characters end right after the state number, which also shows that `to_string`
  // puts nothing ahead of the message.
  EXPECT_EQ(Ephemeris::from_json(document({5, 0})).error().to_string().substr(0, 43),
            "ephemeris states out of time order: state 1");
  EXPECT_EQ(
      error_of(document({0, 7, 7})),
      "ephemeris states out of time order: state 2 at 2016-12-28T00:00:00.000000007Z repeats the epoch of state 1");
}

TEST(EphemerisJson, FuzzedDocumentsEndInARecordOrAMessage) {
  std::mt19937_64 rng(7);
  // Structural characters, number parts, and letters of the literals and of NaN and Inf. The last
  // two bytes are picked singly, so one can land alone and break the UTF-8.
  const std::string alphabet = "{}[],:\"0123456789.eE-+ntrufalsNI\\u\xC3\xA9";
  for (int round = 0; round < 20000; ++round) {
    std::string text = random_ephemeris(rng).to_json();
    // One to four changes. The emptiness check is needed because truncation can leave nothing, and
    // the remainders below would then divide by zero.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n && !text.empty(); ++k) {
      switch (rng() % 5) {
        case 0:
          text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          // The new length runs from zero to the full size, so this can empty the text or leave it
          // unchanged.
          text.resize(rng() % (text.size() + 1));
          break;
        case 2:
          text.insert(rng() % text.size(), 1, alphabet[rng() % alphabet.size()]);
          break;
        case 3:
          text.erase(rng() % text.size(), 1);
          break;
        default: {
          // A run of openers: deep nesting must be refused, not recursed into.
          text.insert(rng() % text.size(), std::string(rng() % 400, "[{"[rng() % 2]));
          break;
        }
      }
    }
    auto read = Ephemeris::from_json(text);
    // Both outcomes are fine, since a changed digit may leave a valid document. An accepted record
    // must also survive being written.
    if (read) {
      (void)read->to_json();
    } else {
      EXPECT_FALSE(read.error().message.empty());
    }
  }
}
