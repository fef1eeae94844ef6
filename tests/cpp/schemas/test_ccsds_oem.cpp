// OEM at the native level: the data-row format, and the pooled row formatting and parsing that
// must give exactly what the one-by-one paths give.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schemas/ccsds/oem.hpp"

namespace nv {
namespace {

// Pins the text of ephemeris state rows, first one at a time and then inside a whole message. The
// helper builds a state the given number of seconds into MJD 60310, which is 2024-01-01, so the
// rows of a segment differ only in epoch and x. The single-row formatter is the yardstick: the
// message writer's 600 rows must equal its output joined by newlines, and the same rows then serve
// to find and damage lines in the text.
CartesianState state_at(std::int64_t second, double x) {
  CartesianState state;
  state.epoch = ModifiedJulianDate(60310, second * 1'000'000'000LL, TimeSystem::UTC);
  state.position = {x, 0.0, 0.0};
  state.velocity = CartesianVector{0.0, 7.5, 0.0};
  return state;
}

TEST(OemRow, FormatsFixedDecimalsAndAcceleration) {
  CartesianState state = state_at(0, 7000.0);
  EXPECT_EQ(format_oem_state_row(state).value(),
            "2024-01-01T00:00:00.000 7000.000000 0.000000 0.000000 0.000000000 7.500000000 0.000000000");
  state.acceleration = CartesianVector{-0.008, 0.0, -0.0};
  EXPECT_EQ(format_oem_state_row(state).value(),
            "2024-01-01T00:00:00.000 7000.000000 0.000000 0.000000 0.000000000 7.500000000 0.000000000 "
            "-0.008000000000 0.000000000000 -0.000000000000");
  // The acceleration is still set, so a missing velocity has to be written as three zeros to keep
  // the later columns in place.
  state.velocity.reset();
  EXPECT_NE(format_oem_state_row(state).value().find(" 0.000000000 0.000000000 0.000000000 "), std::string::npos);
  state.position.y = std::numeric_limits<double>::infinity();
  EXPECT_EQ(format_oem_state_row(state).error().to_string(), "invalid value inf for Y: value must be finite");
}

TEST(OemRow, PooledWritingAndReadingMatchRowByRow) {
  OEM oem;
  oem.header.message_version = "2.0";
  oem.header.originator = "T";
  OEMSegment segment;
  segment.metadata.object_name = "S";
  segment.metadata.object_id = "I";
  segment.metadata.center_name = "EARTH";
  for (int i = 0; i < 600; ++i) segment.states.push_back(state_at(i, 7000.0 + i / 3.0));
  oem.segments.push_back(segment);
  const std::string text = oem.to_kvn().value();
  std::string expected_rows;
  for (const auto& state : segment.states) expected_rows += format_oem_state_row(state).value() + "\n";
  EXPECT_NE(text.find("META_STOP\n\n" + expected_rows), std::string::npos);

  auto read = OEM::from_kvn(text);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_EQ(read->segments.at(0).states.size(), 600u);
  // Text is compared rather than states because the row format rounds: 7000 + 1/3 is written as
  // 7000.333333.
  EXPECT_EQ(read->to_kvn().value(), text);

  // Two bad rows: the earlier one is reported, as a sequential pass would.
  std::string broken = text;
  const std::string row_500 = format_oem_state_row(segment.states[500]).value();
  const std::string row_100 = format_oem_state_row(segment.states[100]).value();
  // A row without acceleration has 7 fields, so row 500 now has 8 and row 100 gets 11. The count
  // in the message therefore tells which row was reported.
  broken.replace(broken.find(row_500), row_500.size(), row_500 + " 1");
  broken.replace(broken.find(row_100), row_100.size(), row_100 + " 1 2 3 4");
  EXPECT_NE(OEM::from_kvn(broken).error().to_string().find("got 11"), std::string::npos);

  // The segment in the message is a copy, so the changed one must be put back before writing.
  segment.states[599].velocity->z = std::nan("");
  oem.segments[0] = segment;
  EXPECT_EQ(oem.to_kvn().error().to_string(), "invalid value NaN for Z_DOT: value must be finite");
}

}  // namespace
}  // namespace nv
