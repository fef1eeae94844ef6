/*
 * Pins the code and the name of each frame in the table in both directions, and what the lookups
 * do with unknown input.
 */
#include <gtest/gtest.h>

#include "core/reference_frame.hpp"

using nv::ReferenceFrame;

TEST(ReferenceFrame, CodesAndNamesRoundTrip) {
  const std::pair<int, std::string_view> table[] = {{0, "TEME"},  {1, "ITRF"}, {2, "PEF"},
                                                    {3, "J2000"}, {4, "GCRS"}, {5, "RIC"}};
  for (auto [code, name] : table) {
    auto frame = nv::reference_frame_from_code(code);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(static_cast<int>(*frame), code);
    EXPECT_EQ(nv::reference_frame_name(*frame), name);
    EXPECT_EQ(nv::reference_frame_from_name(name), frame);
  }
  static_assert(sizeof(ReferenceFrame) == 1);
  // Names match exactly: other letter case misses.
  EXPECT_FALSE(nv::reference_frame_from_name("teme"));
  EXPECT_FALSE(nv::reference_frame_from_name("EME2000"));
  EXPECT_FALSE(nv::reference_frame_from_name(""));
  EXPECT_FALSE(nv::reference_frame_from_code(6));
  EXPECT_FALSE(nv::reference_frame_from_code(-1));
  // Code 9 has no table row, yet the name lookup falls back to "RIC" instead of failing.
  EXPECT_EQ(nv::reference_frame_name(static_cast<ReferenceFrame>(9)), "RIC");
}
