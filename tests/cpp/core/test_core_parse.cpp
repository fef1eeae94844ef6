// Strict number parsing of text fields.
#include <gtest/gtest.h>

#include <cmath>

#include "core/parse.hpp"

namespace {

// Comparing the result with a number also fails when nothing was parsed, so each equality checks
// success and value together.
TEST(CoreParse, Integers) {
  EXPECT_EQ(nv::parse_i64("+42"), 42);
  EXPECT_EQ(nv::parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(nv::parse_i64("9223372036854775807"), INT64_MAX);
  // The two longest numbers lie one past either end of the 64-bit range: overflow is refused, not
  // clamped.
  for (const char* bad :
       {"", "+", "-", "9223372036854775808", "-9223372036854775809", " 1", "1 ", "1.0", "+-1", "0x1"}) {
    EXPECT_FALSE(nv::parse_i64(bad)) << bad;
  }
  EXPECT_EQ(nv::parse_i32("-2147483648"), INT32_MIN);
  EXPECT_FALSE(nv::parse_i32("2147483648"));
}

TEST(CoreParse, Floats) {
  EXPECT_EQ(nv::parse_double("+2"), 2.0);
  EXPECT_EQ(nv::parse_double("-.5"), -0.5);
  EXPECT_EQ(nv::parse_double("5."), 5.0);
  EXPECT_EQ(nv::parse_double("1e3"), 1000.0);
  // Unlike the integers, a double out of range still parses: overflow gives a signed infinity,
  // underflow gives zero.
  EXPECT_EQ(nv::parse_double("1e400"), HUGE_VAL);
  EXPECT_EQ(nv::parse_double("-1e400"), -HUGE_VAL);
  EXPECT_EQ(nv::parse_double("1e-400"), 0.0);
  EXPECT_EQ(nv::parse_double("-inf"), -HUGE_VAL);
  EXPECT_TRUE(std::isnan(*nv::parse_double("NaN")));
  for (const char* bad : {"", "+", "+-1", " 1", "1 ", "1,5", "0x10", "e5", "1e"}) {
    EXPECT_FALSE(nv::parse_double(bad)) << bad;
  }
}

}  // namespace
