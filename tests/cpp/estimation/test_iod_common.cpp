/*
 * Checks the helpers that the angles-only orbit methods share: turning an observation into an
 * angle sample, guessing a circular velocity, projecting onto a line of sight, judging a Gauss
 * seed and differencing epochs. Observations come from one builder whose angles may be absent, so
 * the error cases and the accepted ones differ only in its arguments. Distances are in km and
 * speeds in km/s.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "eop_fixtures.hpp"
#include "estimation/iod/iod_common.hpp"

namespace {

using nv::CartesianState;
using nv::CartesianVector;
using nv::ModifiedJulianDate;
using nv::ReferenceFrame;

const ModifiedJulianDate EPOCH(60000, 0, nv::TimeSystem::UTC);
constexpr double MU = 398600.4418;

nv::Observation observation(std::optional<double> ra, std::optional<double> dec, ReferenceFrame frame,
                            const ModifiedJulianDate& epoch = EPOCH) {
  const CartesianState observer{epoch, {6378.0, 100.0, 500.0}, CartesianVector{-0.007, 0.46, 0.0}, std::nullopt, frame};
  nv::TopocentricElements elements;
  elements.right_ascension = ra;
  elements.declination = dec;
  elements.range = 1500.0;
  return nv::Observation::create(nv::Sensor{}, nv::TopocentricState(elements, observer, epoch, frame));
}

TEST(IodCommon, AngleSampleNeedsBothAnglesRightAscensionFirst) {
  // With both angles absent, the right ascension error must win, which fixes the order of the
  // checks.
  EXPECT_EQ(nv::to_iod_angle_sample(observation(std::nullopt, std::nullopt, ReferenceFrame::TEME)).error().to_string(),
            "angles-only IOD requires right_ascension on every observation");
  EXPECT_EQ(nv::to_iod_angle_sample(observation(0.3, std::nullopt, ReferenceFrame::TEME)).error().to_string(),
            "angles-only IOD requires declination on every observation");
  const auto teme = nv::to_iod_angle_sample(observation(0.3, 0.2, ReferenceFrame::TEME));
  ASSERT_TRUE(teme.has_value());
  EXPECT_EQ(teme->right_ascension, 0.3);
  EXPECT_EQ(teme->declination, 0.2);
  EXPECT_EQ(teme->site_position, (CartesianVector{6378.0, 100.0, 500.0}));
  EXPECT_EQ(teme->epoch, EPOCH);
}

TEST(IodCommon, AngleSampleIsReexpressedInTeme) {
  // The tables are set before the J2000 observation is converted; the TEME samples above are read
  // without them.
  use_test_eop_tables();
  const nv::Observation j2000 =
      observation(0.3, 0.2, ReferenceFrame::J2000, ModifiedJulianDate(57740, 0, nv::TimeSystem::UTC));
  const auto sample = nv::to_iod_angle_sample(j2000);
  ASSERT_TRUE(sample.has_value()) << sample.error().to_string();
  const auto expected = j2000.topocentric_state.to_frame(ReferenceFrame::TEME);
  ASSERT_TRUE(expected.has_value());
  // Exact equality holds only if the sample takes the same conversion as to_frame, for the site as
  // well as the angles.
  EXPECT_EQ(sample->right_ascension, *expected->elements().right_ascension);
  EXPECT_EQ(sample->site_position, expected->origin_state().position);
  EXPECT_GT(std::abs(sample->right_ascension - 0.3), 1e-5);  // precession since J2000 moves it
}

TEST(IodCommon, BuildingBlocks) {
  const CartesianVector guess = nv::circular_velocity_guess({7000.0, 0.0, 0.0}, MU);
  EXPECT_NEAR(guess.x, 0.0, 1e-15);
  EXPECT_NEAR(guess.y, 0.0, 1e-15);
  EXPECT_NEAR(guess.z, std::sqrt(MU / 7000.0), 1e-14);
  const CartesianVector polar = nv::circular_velocity_guess({0.0, 0.0, 7000.0}, MU);
  EXPECT_NEAR(polar.x, std::sqrt(MU / 7000.0), 1e-14);  // +x is the reference axis near the pole

  const CartesianVector site{6378.0, 0.0, 0.0};
  const CartesianVector los{1.0, 0.0, 0.0};
  // The point lies 378 km behind the site, yet the result is 50 km ahead of it: 6378 + 50 = 6428.
  // The next case, 622 km ahead, keeps its distance and loses only the 5 km offset.
  EXPECT_EQ(nv::project_to_line_of_sight({6000.0, 5.0, 0.0}, site, los), (CartesianVector{6428.0, 0.0, 0.0}));
  EXPECT_EQ(nv::project_to_line_of_sight({7000.0, 5.0, 0.0}, site, los), (CartesianVector{7000.0, 0.0, 0.0}));

  const CartesianVector r{7000.0, 0.0, 0.0};
  // Circular speed here is about 7.55 km/s and escape about 10.67, so 7.6 is bound with its
  // perigee at 7000 km.
  EXPECT_TRUE(nv::accept_gauss_seed(r, {0.0, 7.6, 0.0}, MU));
  EXPECT_FALSE(nv::accept_gauss_seed(r, {0.0, 11.0, 0.0}, MU));  // hyperbolic
  // Bound with a = 250 000 km: speed from the vis-viva equation.
  EXPECT_FALSE(nv::accept_gauss_seed(r, {0.0, std::sqrt(MU * (2.0 / 7000.0 - 1.0 / 250000.0)), 0.0}, MU));
  // Apogee at 7000 km with perigee at 6300 km exactly: a = 6650 km.
  const double apogee_speed = std::sqrt(MU * (2.0 / 7000.0 - 1.0 / 6650.0));
  EXPECT_FALSE(nv::accept_gauss_seed(r, {0.0, apogee_speed, 0.0}, MU));
  // The slightly higher speed lifts the perigee by about 2.4 km, just past the 6300 km limit.
  EXPECT_TRUE(nv::accept_gauss_seed(r, {0.0, apogee_speed * 1.0001, 0.0}, MU));
  EXPECT_FALSE(nv::accept_gauss_seed(r, {0.0, std::nan(""), 0.0}, MU));
}

TEST(IodCommon, SecondsBetweenAcrossTimeSystems) {
  const ModifiedJulianDate tt(60000, 0, nv::TimeSystem::TT);
  const auto tai = tt.to_system(nv::TimeSystem::TAI);
  ASSERT_TRUE(tai.has_value());
  // TAI reads 32.184 s behind TT, so subtracting raw readings would give about -22.184 s instead
  // of 10.
  const auto offset = nv::iod_seconds_between(tai->add_span(nv::TimeSpan::from_seconds(10.0)), tt);
  ASSERT_TRUE(offset.has_value());
  EXPECT_NEAR(*offset, 10.0, 1e-9);
}

}  // namespace
