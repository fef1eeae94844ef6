/*
 * Checks how enumerations turn into text and JSON and back, and how option values for pairing,
 * scoring, assembly, tracklets and sensor tasks are built and compared. Enumeration text has to
 * match exactly, and a refusal lists the accepted names. Option values come from named factories;
 * those that validate return a result whose error names the first bad argument, while the others
 * return the value directly. Equality covers the kind and its parameters with ordinary
 * floating-point rules, so a NaN parameter makes a value unequal even to an identical build.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "enums/core_enums.hpp"
#include "enums/enum_json.hpp"
#include "enums/model_options.hpp"
#include "enums/planning_options.hpp"
#include "enums/sensor_task_type.hpp"
#include "enums/tracklet_formation.hpp"
#include "enums/uct_grouping_options.hpp"

namespace nv {
namespace {

constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

TEST(EnumJson, ReferenceFrameNamesReadExactly) {
  // The codes follow the order of the names in the expected list below, counted from 0. White
  // space around the JSON string is ignored, but the text inside the quotes is matched as it
  // stands.
  for (auto [text, code] : {std::pair{"\"TEME\"", 0}, std::pair{"\"RIC\"", 5}, std::pair{" \"J2000\" ", 3}}) {
    auto frame = json::read_document(text, [](json::Reader& r) { return read_enum<ReferenceFrame>(r); });
    ASSERT_TRUE(frame) << text;
    EXPECT_EQ(enum_code(*frame), code);
  }
  const std::string expected = "expected one of `TEME`, `ITRF`, `PEF`, `J2000`, `GCRS`, `RIC`";
  // A different case, another common name for a frame and an empty string all count as unknown
  // variants; none falls back to a default.
  for (const char* text : {"\"teme\"", "\"EME2000\"", "\"\""}) {
    auto frame = json::read_document(text, [](json::Reader& r) { return read_enum<ReferenceFrame>(r); });
    ASSERT_FALSE(frame) << text;
    EXPECT_NE(frame.error().message.find("unknown variant `"), std::string::npos) << frame.error().message;
    EXPECT_NE(frame.error().message.find(expected), std::string::npos) << frame.error().message;
  }
  // 3 is the code of J2000, yet codes are not accepted in JSON. The error concerns the type and
  // not an unknown name.
  auto number = json::read_document("3", [](json::Reader& r) { return read_enum<ReferenceFrame>(r); });
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().message.find("invalid type"), std::string::npos);

  EXPECT_EQ(read_enum<TimeSystem>(nlohmann::json("GPS")), TimeSystem::GPS);
  // The overload for parsed values returns exactly this message. The document reader's message is
  // only searched for its parts, so extra text around them is allowed there.
  EXPECT_EQ(read_enum<TimeSystem>(nlohmann::json("utc")).error().message,
            "unknown variant `utc`, expected one of `UTC`, `TAI`, `TT`, `UT1`, `TDB`, `GPS`");
  EXPECT_FALSE(read_enum<ReferenceFrame>(nlohmann::json(4)));

  std::string out;
  append_enum(out, MeanElementTheory::SGP4XP);
  // The written name has a hyphen that the C++ identifier cannot have, so output has to come from
  // the text table.
  EXPECT_EQ(out, "\"SGP4-XP\"");
}

TimeSpan seconds(double s) { return TimeSpan::from_seconds(s); }

TEST(EnumTraits, ForeignEnumerationsShareTheirOwnNames) {
  EXPECT_EQ(fmt::format("{} to {}", ReferenceFrame::GCRS, TimeSystem::TDB), "GCRS to TDB");
  EXPECT_EQ(enum_size<ReferenceFrame>, 6u);
  EXPECT_EQ(enum_text(ReferenceFrame::J2000), "J2000");
  EXPECT_EQ(enum_size<TimeSystem>, 6u);
  EXPECT_EQ(enum_text(TimeSystem::UT1), "UT1");
  EXPECT_EQ(enum_text_list<ReferenceFrame>(), "`TEME`, `ITRF`, `PEF`, `J2000`, `GCRS`, `RIC`");
}

TEST(EnumTraits, FromTextIsExact) {
  EXPECT_EQ(enum_from_text<ReferenceFrame>("RIC"), ReferenceFrame::RIC);
  EXPECT_EQ(enum_from_text<ReferenceFrame>("teme"), std::nullopt);
  EXPECT_EQ(enum_from_text<ReferenceFrame>(""), std::nullopt);
  EXPECT_EQ(enum_from_text<CDMManeuverable>("N/A"), CDMManeuverable::NotApplicable);
  // The identifier of the constant is not an accepted spelling; only the table text "N/A" is.
  EXPECT_EQ(enum_from_text<CDMManeuverable>("NotApplicable"), std::nullopt);
}

TEST(UCTPairBlocking, CalibratedScopesEqualTheirValidatedBuilds) {
  // These numbers repeat the calibrated defaults, so a change to a default has to be made here
  // too. Passing them through the validating builder also shows that the defaults satisfy its
  // rules.
  auto sky = UCTPairBlocking::sky_rate_time_with(seconds(1800), seconds(1800), 2.0, 0.003, 20000.0);
  ASSERT_TRUE(sky);
  EXPECT_EQ(*sky, UCTPairBlocking::sky_rate_time());
  // The short-gap stage is passed in as a complete scope, and 259200 s is a long gap of three
  // days.
  auto pole = UCTPairBlocking::sky_rate_time_or_orbit_pole_with(*sky, seconds(259200), 0.02, 2e-6);
  ASSERT_TRUE(pole);
  EXPECT_EQ(*pole, UCTPairBlocking::sky_rate_time_or_orbit_pole());
  EXPECT_EQ(UCTPairBlocking::default_blocking(), UCTPairBlocking::none());
  EXPECT_NE(UCTPairBlocking::none(), UCTPairBlocking::same_sensor());
}

TEST(UCTPairBlocking, SkyRateTimeWithChecksInArgumentOrder) {
  struct Case {
    TimeSpan max_gap, tolerance;
    double reach, slack, min_range;
    const char* message;
  };
  // The second row has two bad arguments, max_gap and min_range, and the first in argument order
  // is reported. NaN needs its own rows because it fails every ordered comparison, so a test
  // written as "less than 1" would let it through.
  const Case cases[] = {
      {seconds(0), seconds(0), 2, 0, 1, "max_gap must be finite and positive; got 0 s"},
      {seconds(0), seconds(0), 2, 0, 0, "max_gap must be finite and positive; got 0 s"},
      {seconds(60), seconds(-1.5), 2, 0, 1, "cross_night_tolerance must be finite and non-negative; got -1.5 s"},
      {seconds(60), seconds(0), 0.5, 0, 1, "reach_factor must be finite and at least 1; got 0.5"},
      {seconds(60), seconds(0), QUIET_NAN, 0, 1, "reach_factor must be finite and at least 1; got NaN"},
      {seconds(60), seconds(0), 1, -INF, 1, "angular_slack must be finite and non-negative; got -inf rad"},
      {seconds(60), seconds(0), 1, QUIET_NAN, 1, "angular_slack must be finite and non-negative; got NaN rad"},
      {seconds(60), seconds(0), 1, 0, -0.0, "min_range must be finite and positive; got -0 km"},
      {seconds(60), seconds(0), 1, 0, INF, "min_range must be finite and positive; got inf km"},
  };
  for (const auto& c : cases) {
    auto result = UCTPairBlocking::sky_rate_time_with(c.max_gap, c.tolerance, c.reach, c.slack, c.min_range);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().to_string(), c.message);
  }
  // All the limits at once: a reach of exactly 1, zero tolerance and a slack of negative zero,
  // which counts as non-negative. As min_range the same -0.0 is refused above, because that
  // argument has to be positive.
  EXPECT_TRUE(UCTPairBlocking::sky_rate_time_with(seconds(60), seconds(0), 1.0, -0.0, 1e-9));
}

TEST(UCTPairBlocking, OrbitPoleNeedsASkyRateTimeStage) {
  // Every argument is invalid here, so the message shows that the kind of the stage is checked
  // before the numbers.
  auto refused = UCTPairBlocking::sky_rate_time_or_orbit_pole_with(UCTPairBlocking::same_sensor(), seconds(-1), -1, -1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the short-gap stage must be a SkyRateTime scope; got SameSensor");
  // A combined scope has the same C++ type as a plain one, so only this run-time check stops one
  // from being nested inside another.
  auto nested = UCTPairBlocking::sky_rate_time_or_orbit_pole_with(UCTPairBlocking::sky_rate_time_or_orbit_pole(),
                                                                  seconds(1), 0, 0);
  EXPECT_EQ(nested.error().to_string(), "the short-gap stage must be a SkyRateTime scope; got SkyRateTimeOrOrbitPole");
  auto sky = UCTPairBlocking::sky_rate_time();
  EXPECT_EQ(UCTPairBlocking::sky_rate_time_or_orbit_pole_with(sky, seconds(0), 0, 0).error().to_string(),
            "long_gap must be finite and positive; got 0 s");
  EXPECT_EQ(UCTPairBlocking::sky_rate_time_or_orbit_pole_with(sky, seconds(1), -0.5, 0).error().to_string(),
            "pole_slack must be finite and non-negative; got -0.5 rad");
  EXPECT_EQ(UCTPairBlocking::sky_rate_time_or_orbit_pole_with(sky, seconds(1), 0, -0.001).error().to_string(),
            "pole_drift_rate must be finite and non-negative; got -0.001 rad/s");
}

TEST(UCTPairScoring, GatesOfTheMeasurementFirstMembers) {
  auto measurement = UCTPairScoring::measurement_space(5e-6, 1e-7, seconds(600), seconds(0));
  auto cascade = UCTPairScoring::measurement_then_particle(5e-6, 1e-7, seconds(600), seconds(0), 12.0);
  // Both kinds that begin with a measurement test expose the same three gates. The particle scorer
  // below has none and returns nullopt instead of zero, which would be a real gate value.
  for (const auto& scoring : {measurement, cascade}) {
    EXPECT_EQ(scoring.continuation_gap(), seconds(600));
    EXPECT_EQ(scoring.cross_night_tolerance(), seconds(0));
    EXPECT_EQ(scoring.angular_model_floor(), 5e-6);
  }
  auto standard = UCTPairScoring::default_scoring();
  EXPECT_EQ(standard, UCTPairScoring::particle_mahalanobis(16.0));
  EXPECT_EQ(standard.name(), "ParticleMahalanobis");
  EXPECT_EQ(standard.continuation_gap(), std::nullopt);
  EXPECT_EQ(standard.angular_model_floor(), std::nullopt);
  // Parameters are compared as floating-point numbers, so NaN differs from itself here and 0.0
  // equals -0.0 below. A bytewise comparison would reverse both results.
  EXPECT_NE(UCTPairScoring::particle_mahalanobis(QUIET_NAN), UCTPairScoring::particle_mahalanobis(QUIET_NAN));
  // The parameter is the same and only the kind differs, so equality has to include the kind.
  EXPECT_NE(UCTPairScoring::particle_mahalanobis(3), UCTPairScoring::weighted_particle_mahalanobis(3));
  EXPECT_EQ(UCTPairScoring::gmm(2, 0.0), UCTPairScoring::gmm(2, -0.0));
}

TEST(UCTSpanAssembly, EqualityCoversEveryParameter) {
  auto a = UCTSpanAssembly::time_ordered_verify(seconds(3600), 1, 30.0, 8);
  EXPECT_EQ(a, UCTSpanAssembly::time_ordered_verify(seconds(3600), 1, 30.0, 8));
  // One nanosecond more than 3600 s is enough to differ, so durations are compared exactly and not
  // within a tolerance.
  EXPECT_NE(a, UCTSpanAssembly::time_ordered_verify(TimeSpan{0, 3600'000'000'001}, 1, 30.0, 8));
  EXPECT_EQ(UCTSpanAssembly::default_assembly(), UCTSpanAssembly::contradiction_split());
  EXPECT_EQ(a.name(), "TimeOrderedVerify");
}

TEST(TrackletFormation, DefaultsAndEquality) {
  EXPECT_EQ(TrackletFormation::default_strategy(), TrackletFormation::adaptive_motion_continuity(3.0, seconds(300)));
  EXPECT_EQ(TrackletFormation::two_pass(seconds(600)), TrackletFormation::two_pass(seconds(600), 3.0));
  // The bands are compared bit for bit. They stand in the ratio 1 : 10 : 100 : 200 and have to be
  // in ascending order to match these indexes.
  const auto& bands = TrackletFormation::DEFAULT_RATE_BANDS;
  EXPECT_EQ(bands[0], 0.00019392547244381436);
  EXPECT_EQ(bands[1], 0.0019392547244381437);
  EXPECT_EQ(bands[2], 0.019392547244381435);
  EXPECT_EQ(bands[3], 0.03878509448876287);
  // The first band is equal in both lists, so the number of bands has to take part in the
  // comparison.
  EXPECT_NE(TrackletFormation::regime_cascade({1e-5}, 5, seconds(300), seconds(120)),
            TrackletFormation::regime_cascade({1e-5, 1e-5}, 5, seconds(300), seconds(120)));
  EXPECT_NE(TrackletFormation::fixed_thresholds(seconds(60), 3.0), TrackletFormation::two_pass(seconds(60), 3.0));
}

TEST(SensorTaskType, RevisitIntervalsAndAccessors) {
  auto dwell = SensorTaskType::dwell(seconds(30));
  // The call returns a changed copy and leaves `dwell` as it was, which the next two checks rely
  // on. Passing nullopt removes the interval again.
  auto revisiting = *dwell.with_revisit_interval(seconds(600));
  EXPECT_NE(dwell, revisiting);
  EXPECT_EQ(*revisiting.with_revisit_interval(std::nullopt), dwell);
  EXPECT_EQ(revisiting.revisit_interval(), seconds(600));
  EXPECT_EQ(revisiting.duration(), seconds(30));
  EXPECT_EQ(revisiting.value(), 1);
  // The interval is stored without a range check, so -60 s comes back unchanged. A caller that
  // needs a positive interval has to test for it.
  auto sample = *SensorTaskType::sample().with_revisit_interval(seconds(-60));
  EXPECT_EQ(sample.revisit_interval(), seconds(-60));
  EXPECT_EQ(sample.value(), 0);
  for (const auto& other :
       {SensorTaskType::grid_search(), SensorTaskType::time_search(seconds(300)), SensorTaskType::resolve(1.0)}) {
    // Even clearing an interval that these kinds cannot have is refused, so the kind is checked
    // before the argument is looked at.
    auto refused = other.with_revisit_interval(std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "revisit_interval applies only to Sample and Dwell task types");
  }
  EXPECT_EQ(SensorTaskType::time_search(seconds(300)).window(), seconds(300));
  // A search window is not a dwell duration: each accessor answers for the kinds that have that
  // quantity and returns nullopt otherwise.
  EXPECT_EQ(SensorTaskType::time_search(seconds(300)).duration(), std::nullopt);
  EXPECT_NE(SensorTaskType::resolve(QUIET_NAN), SensorTaskType::resolve(QUIET_NAN));
}

}  // namespace
}  // namespace nv
