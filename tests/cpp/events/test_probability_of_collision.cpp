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

TEST(ProbabilityOfCollision, NormalIntervalKeepsItsDigitsInBothTails) {
  // (a, b, Φ(b) − Φ(a)) to 20 digits from a 40-digit evaluation.
  const double cases[][3] = {{10.0, 11.0, 7.6196619582030761984e-24},  {-11.0, -10.0, 7.6196619582030761984e-24},
                             {-1.0, 2.0, 0.81859461412036374138},      {3.0, 3.0001, 4.4311836937735546353e-7},
                             {30.0, 31.0, 4.9067139271479175345e-198}, {-0.5, 0.5, 0.38292492254802620728}};
  for (const auto& c : cases) EXPECT_NEAR(nv::normal_interval(c[0], c[1]), c[2], 1e-13 * c[2]) << c[0] << " " << c[1];
  EXPECT_EQ(nv::normal_interval(2.0, 2.0), 0.0);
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
