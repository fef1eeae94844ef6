// Native force pieces that Python does not reach: the third-body memo's key and the tide
// coefficient corrections of a body on an axis.
#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Core>

#include "forces/perturbations/solid_tides.hpp"
#include "forces/perturbations/sun_moon.hpp"  // AU_KM
#include "forces/perturbations/third_body.hpp"

using nv::ModifiedJulianDate;
using nv::TimeSystem;
using nv::bodies::ThirdBodyMemo;

// A lookup must match the whole key exactly: changing the position, the time count or the time
// system alone has to give a null result, and so does clearing the memo.
TEST(ThirdBodyMemo, ServesOnlyTheEpochAndPositionItWasSummedFor) {
  const ModifiedJulianDate epoch(58800, 1'000, TimeSystem::UTC);
  const Eigen::Vector3d first_stage(7000.0, 0.0, 0.0);
  // The offset is too small to change the vector's length in double precision, so a key built on
  // radius, or one compared with a tolerance, would wrongly hit here.
  const Eigen::Vector3d second_stage(7000.0, 1e-9, 0.0);
  ThirdBodyMemo memo;
  EXPECT_EQ(memo.find(epoch, first_stage), nullptr);

  const ThirdBodyMemo::Sum sum{Eigen::Vector3d(1e-9, 2e-9, 3e-9), Eigen::Vector3d(1.5e8, 0.0, 0.0)};
  memo.store(epoch, first_stage, sum);
  const ThirdBodyMemo::Sum* hit = memo.find(epoch, first_stage);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->acceleration, sum.acceleration);
  EXPECT_EQ(*hit->sun_position, *sum.sun_position);

  // Another stage of the same step: same epoch, another position, so its own sum.
  EXPECT_EQ(memo.find(epoch, second_stage), nullptr);
  EXPECT_EQ(memo.find(ModifiedJulianDate(58800, 1'001, TimeSystem::UTC), first_stage), nullptr);
  // The same day and count in another time system name a different instant.
  EXPECT_EQ(memo.find(ModifiedJulianDate(58800, 1'000, TimeSystem::TT), first_stage), nullptr);
  memo.clear();
  EXPECT_EQ(memo.find(epoch, first_stage), nullptr);
}

TEST(SolidTides, SunOnTheBodyFixedXAxis) {
  const double au = nv::bodies::AU_KM;
  const double radius = 6378.136;
  const double mu = 398600.4415;
  const double f = (nv::bodies::SUN_MU / mu) * std::pow(radius / au, 3);
  // The Moon sits at the origin with its real mu, yet the expected values hold a solar term only,
  // so a zero position must contribute nothing rather than divide by zero.
  const auto deltas = nv::bodies::solid_tide_coefficient_corrections(
      Eigen::Vector3d(au, 0.0, 0.0), Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), radius, mu,
      nv::bodies::SUN_MU, nv::bodies::MOON_MU);
  // With zero latitude and longitude, the order 1 terms lose their sin(latitude) factor and ds22
  // its sin(2 * longitude), hence exact zeros.
  EXPECT_EQ(deltas.dc21, 0.0);
  EXPECT_EQ(deltas.ds21, 0.0);
  EXPECT_EQ(deltas.ds22, 0.0);
  // P20(0) is -1/2 and its normalisation sqrt(5), which makes dc20 negative and the tolerance need
  // abs.
  EXPECT_NEAR(deltas.dc20, -0.06038 * f * std::sqrt(5.0) / 2.0, 1e-15 * std::abs(deltas.dc20));
  EXPECT_NEAR(deltas.dc22, 0.06020599913279624 * f * std::sqrt(15.0) / 2.0, 1e-15 * deltas.dc22);

  // Zero corrections pull nowhere.
  EXPECT_EQ(nv::bodies::tide_correction_acceleration(Eigen::Vector3d(7000.0, 10.0, 20.0), Eigen::Matrix3d::Identity(),
                                                     nv::bodies::TideDeltas{}, radius, mu),
            Eigen::Vector3d::Zero());
}
