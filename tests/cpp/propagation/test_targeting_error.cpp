// Every targeting error kind: its text and whether it is a refused request or a failed solve.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "propagation/targeting/targeting_error.hpp"

namespace nv {
namespace {

using E = TargetingError;
using D = TargetDirection;

// Checks the wording that targeting errors produce and how they compare and classify. Each test
// builds an error from one alternative and its payload, then reads it through to_string, equality
// or error_kind. The constant below is the tail shared by the full-text stall checks, and it
// starts with the colon because it follows the last ratio directly.
const std::string STALL_REMAINDER =
    ": this plan is outside the relative model's validity envelope, so the truth trajectory no longer agrees with it "
    "to first order. Check chief eccentricity, the number of revolutions J2 has to act over, and the separation "
    "relative to the chief's orbit radius";

TEST(TargetingError, DirectionListsAndComparisonWords) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(
      E(E::UnreachableDirections{{D::RADIAL, D::IN_TRACK}})
          .to_string()
          .starts_with(
              "no burn at these epochs can reach this target's radial position and in-track position: a Δv applied"));
  // With three directions a comma separates the first two and "and" joins the last, and the rate
  // direction reads as a velocity, not a position.
  const std::string three = E(E::UnreachableDirections{{D::RADIAL, D::IN_TRACK, D::CROSS_TRACK_RATE}}).to_string();
  EXPECT_NE(three.find("target's radial position, in-track position and cross-track velocity: "), std::string::npos);
  EXPECT_NE(three.find("produces no change in them by arrival"), std::string::npos);
  EXPECT_EQ(
      E(E::CorrectorStalled{3, 2.5, 2.6}).to_string(),
      "the corrector stalled after 3 iterations at 2.500× the target's tolerance, down from 2.600×" + STALL_REMAINDER);
  // The comparison word comes from the raw values, not the printed ones: 1.0005 and 1.0 both print
  // as 1.000, yet the text still says "up from".
  EXPECT_EQ(
      E(E::CorrectorStalled{4, 1.0005, 1.0}).to_string(),
      "the corrector stalled after 4 iterations at 1.000× the target's tolerance, up from 1.000×" + STALL_REMAINDER);
  EXPECT_TRUE(
      E(E::CorrectorStalled{2, 1.5, 1.5})
          .to_string()
          .starts_with(
              "the corrector stalled after 2 iterations at 1.500× the target's tolerance, unchanged from 1.500×: "));
  // NaN is neither below, above nor equal to 1.5, so none of the three ordered wordings applies
  // and the neutral "versus" is expected.
  EXPECT_TRUE(
      E(E::CorrectorStalled{2, nan, 1.5})
          .to_string()
          .starts_with("the corrector stalled after 2 iterations at NaN× the target's tolerance, versus 1.500×: "));
}

TEST(TargetingError, EqualityComparesKindAndPayload) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(E(E::BurnOutsideSpan{0, 90.0}), E(E::BurnOutsideSpan{0, 90.0}));
  EXPECT_NE(E(E::BurnOutsideSpan{0, 90.0}), E(E::BurnOutOfOrder{0, 90.0}));
  // Payload doubles compare by IEEE rules, so two errors holding NaN differ even when built
  // identically.
  EXPECT_NE(E(E::NonPositiveSpan{nan}), E(E::NonPositiveSpan{nan}));
  EXPECT_NE(E(E::UnreachableDirections{{D::RADIAL}}), E(E::UnreachableDirections{{D::IN_TRACK}}));
  // The classification follows the alternative rather than its contents: an empty direction list
  // is still an invalid argument.
  EXPECT_EQ(error_kind(E(E::UnreachableDirections{})), Error::Kind::InvalidArgument);
  EXPECT_EQ(error_kind(E(E::ChiefPropagationFailed{"x"})), Error::Kind::Failure);
  EXPECT_EQ(error_kind(E(E::CorrectorStillConverging{1, 2.0})), Error::Kind::Failure);
}

}  // namespace
}  // namespace nv
