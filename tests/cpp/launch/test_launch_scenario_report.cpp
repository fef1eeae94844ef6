// The launch report read from a value buffered before its kind was known, beside the same text
// read straight: the three places where the two readings differ, and where they agree.
#include <gtest/gtest.h>

#include <string>

#include "launch/launch_scenario_report.hpp"

namespace nv {
namespace {

// Raw JSON for an epoch object, spliced unquoted into the text as both the second and the fourth
// element of the array.
const std::string EPOCH = R"({"days":60000,"nanoseconds":0,"time_system":"UTC"})";

// Builds the report as a positional array of 13 elements, with `kind` first and `endgame` last.
// Both are inserted as raw JSON, so a name must bring its own quotes. `tail` goes in before the
// closing bracket and must start with its own comma: ",1" makes 14 elements.
std::string report(const std::string& kind, const std::string& endgame, const std::string& tail = "") {
  return "[" + kind + "," + EPOCH + ",null," + EPOCH + ",null,null,null,[],null,null,1.0,2.0," + endgame + tail + "]";
}

// Gives the rewritten JSON on success and the error message on failure, so one string comparison
// covers either outcome.
std::string straight(const std::string& text) {
  auto read = LaunchScenarioReport::from_json(text);
  return read ? read->to_json() : read.error().message;
}

std::string buffered(const std::string& text) {
  auto read = LaunchScenarioReport::read_buffered(text);
  return read ? read->to_json() : read.error().message;
}

TEST(BufferedLaunchReport, DiffersFromTextInItsThreePlaces) {
  // Reference output for the buffered readings below. The check for a leading brace shows it is a
  // written report and not an error message.
  const std::string plain = straight(report(R"("CoOrbital")", R"("Rendezvous")"));
  ASSERT_EQ(plain.front(), '{');
  // More values than fields.
  EXPECT_EQ(straight(report(R"("CoOrbital")", R"("Rendezvous")", ",1")), "trailing characters");
  EXPECT_EQ(buffered(report(R"("CoOrbital")", R"("Rendezvous")", ",1")),
            "invalid length 14, expected 13 elements in sequence");
  // The nested array counts as one element, hence 13 + 2 = 15.
  EXPECT_EQ(buffered(report(R"("CoOrbital")", R"("Rendezvous")", ",1,[2]")),
            "invalid length 15, expected 13 elements in sequence");
  // A one-key enumeration object holding {}.
  EXPECT_EQ(straight(report(R"("CoOrbital")", R"({"Rendezvous":{}})")), "invalid type: map, expected unit");
  EXPECT_EQ(buffered(report(R"("CoOrbital")", R"({"Rendezvous":{}})")), plain);
  EXPECT_EQ(buffered(report(R"({"CoOrbital":null})", R"({"Rendezvous":{}})")), plain);
  // Only an empty object passes for a variant without data; one with a key inside is still
  // refused.
  EXPECT_EQ(buffered(report(R"({"CoOrbital":{"a":1}})", R"("Rendezvous")")), "invalid type: map, expected unit");
  // Zero keys here and two keys below fail alike, since the object form needs exactly one key to
  // name the variant.
  EXPECT_EQ(buffered(report(R"({})", R"("Rendezvous")")), "invalid value: map, expected map with a single key");
  EXPECT_EQ(buffered(report(R"({"CoOrbital":null,"NewLaunch":null})", R"("Rendezvous")")),
            "invalid value: map, expected map with a single key");
  // An enumeration of another JSON type.
  for (const char* other : {"null", "3", "true", "[]"}) {
    EXPECT_EQ(straight(report(other, R"("Rendezvous")")), "expected value") << other;
    EXPECT_NE(buffered(report(other, R"("Rendezvous")")).find("expected string or map"), std::string::npos) << other;
  }
  // Agreement elsewhere: too few values, a wrong name.
  const std::string short_array = "[\"CoOrbital\"," + EPOCH + "]";
  // Two elements instead of 13. The readings are compared with each other, so the wording itself
  // is not fixed here.
  EXPECT_EQ(straight(short_array), buffered(short_array));
  EXPECT_EQ(buffered(report(R"("coorbital")", R"("Rendezvous")")),
            "unknown variant `coorbital`, expected one of `CoOrbital`, `HighVelocity`, `NewLaunch`");
}

TEST(LaunchReport, WritesWhatItReads) {
  LaunchScenarioReport r;
  r.kind = LaunchScenarioKind::NewLaunch;
  r.launch_epoch = ModifiedJulianDate(60000, 5, TimeSystem::TT);
  r.tail_end_epoch = ModifiedJulianDate(60001, 0, TimeSystem::TT);
  r.transfer_burn_epochs = {r.launch_epoch, r.tail_end_epoch};
  r.staged = false;
  // 0.1 has no exact binary value, so the equality below holds only if the writer keeps enough
  // digits to restore the same double. The next two values put a very small and a very large
  // magnitude through the same path.
  r.departure_delta_v = 0.1;
  r.departure_burn_duration = 1e-7;
  r.propellant_consumed = 1e16;
  auto back = LaunchScenarioReport::from_json(r.to_json());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(back->to_json(), r.to_json());
}

}  // namespace
}  // namespace nv
