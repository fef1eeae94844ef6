// The native Pc entries other subsystems call directly: the encounter-plane core, the seeded
// chunk streams and the Wilson interval's quantile.
#include <gtest/gtest.h>

#include <cmath>

#include "events/probability_of_collision/probability_of_collision.hpp"

namespace {

using nv::CartesianVector;

TEST(ProbabilityOfCollision, ChunkSeedsAreThePublishedSplitMix64Stream) {
  // SplitMix64 from state 0: the first outputs of the published generator.
  EXPECT_EQ(nv::monte_carlo_chunk_seed(0, 0), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(nv::monte_carlo_chunk_seed(0, 1), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(nv::monte_carlo_chunk_seed(0, 2), 0x06c45d188009454fULL);
}

TEST(ProbabilityOfCollision, AcklamQuantileWithoutRefinement) {
  EXPECT_EQ(nv::acklam_normal_quantile(0.975), 1.959963986120195);
  EXPECT_TRUE(std::isinf(nv::acklam_normal_quantile(0.0)));
  EXPECT_TRUE(std::isinf(nv::acklam_normal_quantile(1.0)));
  EXPECT_NEAR(nv::acklam_normal_quantile(0.001), -3.090232306167813, 1.2e-8);
}

TEST(ProbabilityOfCollision, SeriesErfMatchesTheLibrary) {
  for (double x : {-5.5, -2.0, -0.3, 1e-8, 0.5, 1.0, 2.5, 4.0, 5.9})
    EXPECT_NEAR(nv::pc_erf(x), std::erf(x), 4e-15) << x;
  EXPECT_EQ(nv::pc_erf(6.0), 1.0);
  EXPECT_EQ(nv::pc_erf(0.0), 0.0);
  EXPECT_TRUE(std::isnan(nv::pc_erf(NAN)));
}

TEST(ProbabilityOfCollision, EncounterPlaneCoreIsCallableWithRelativeVectors) {
  const nv::Matrix3Entries sigma{1e-4, 0, 0, 0, 1e-4, 0, 0, 0, 1e-4};
  auto centred = nv::foster_pc_2d({0, 0, 0}, {0, 0, 10}, sigma, nv::HBRShape::Circle, 0.01);
  ASSERT_TRUE(centred);
  // An isotropic Gaussian centred on the disk: 1 - exp(-R²/2σ²).
  EXPECT_NEAR(centred->probability, 1.0 - std::exp(-0.5), 1e-12);
  EXPECT_FALSE(centred->remediated);
  auto still = nv::foster_pc_2d({1, 0, 0}, {0, 0, 0}, sigma, nv::HBRShape::Circle, 0.01);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message(), "relative velocity magnitude is zero \u2014 encounter plane undefined");
}

}  // namespace
