/*
 * Compares format_scientific with exact text for signed, zero, rounded, extreme and non-finite
 * doubles, one table row per case.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/format.hpp"

namespace nv {
namespace {

TEST(Format, ScientificHasSixDigitsAndAPlainExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  // 9.9999996 becomes 10.000000 at six decimals, so the rounding must carry into the exponent and
  // give 1.000000e1.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {90.0, "9.000000e1"},
      {-0.001, "-1.000000e-3"},
      {0.0, "0.000000e0"},
      {-0.0, "-0.000000e0"},
      {2.5, "2.500000e0"},
      {9.9999996, "1.000000e1"},
      {1.5e300, "1.500000e300"},
      {4.9e-324, "4.940656e-324"},
      {123456789.0, "1.234568e8"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_scientific(c.value), c.text);
  }
  EXPECT_EQ(format_scientific(-0.00125, 'E'), "-1.250000E-3");
}

}  // namespace
}  // namespace nv
