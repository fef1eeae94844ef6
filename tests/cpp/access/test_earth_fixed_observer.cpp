// A ground site as an ephemeris of TEME positions, sampled every minute or at a grid's epochs.
#include <gtest/gtest.h>

#include <vector>

#include "access/earth_fixed_observer.hpp"
#include "access/sensor_access_grid.hpp"
#include "elements/geodetic.hpp"
#include "eop_fixtures.hpp"
#include "frames/teme_transform.hpp"

using nv::CartesianState;
using nv::ModifiedJulianDate;
using nv::ReferenceFrame;
using nv::TimeSpan;
using nv::TimeSystem;

namespace {

// Builds a ground site's ephemeris in two ways and checks that they agree. One way samples an
// interval from a start and an end epoch; the other takes its epochs and rotations from a shared
// grid. The first is checked alone for sample times, frame, velocity and refusals, and then serves
// as the reference for the second. Each test calls use_test_eop_tables() before it asks for
// states, because the turn between ITRF and TEME depends on Earth orientation data.
const ModifiedJulianDate kStart(57750, 0, TimeSystem::UTC);

CartesianState site() { return nv::GeodeticPosition::at(0.6, -1.4, 0.3).site_state(kStart); }

double seconds_after_start(const CartesianState& s) { return (s.epoch - kStart).in_seconds(); }

}  // namespace

TEST(EarthFixedObserverEphemeris, SamplesEveryMinuteAndEndsAtEnd) {
  use_test_eop_tables();
  // The end is a sample of its own when it falls between steps: 150 s gives 0, 60, 120 and then
  // 150. A span of 120 s ends on a step, so its end is not repeated, and a zero span still gives
  // one sample.
  const struct {
    double span_s;
    std::vector<double> samples;
  } cases[] = {{0, {0}}, {150, {0, 60, 120, 150}}, {120, {0, 60, 120}}, {59.5, {0, 59.5}}};
  for (const auto& c : cases) {
    const auto e = nv::earth_fixed_observer_ephemeris(site(), kStart, kStart + TimeSpan::from_seconds(c.span_s));
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->satellite_id, "earth_fixed_observer");
    EXPECT_EQ(e->norad_id, 99999);
    std::vector<double> samples;
    for (const auto& s : e->knots) {
      samples.push_back(seconds_after_start(s));
      EXPECT_EQ(s.reference_frame, ReferenceFrame::TEME);
      // At rest on the Earth: the velocity of the Earth's rotation, ω × r in TEME (the hub's
      // polar-motion term moves it by well under a micrometre per second).
      ASSERT_TRUE(s.velocity);
      const Eigen::Vector3d r = s.position.to_eigen();
      const Eigen::Vector3d turning(-7.2921158553e-5 * r.y(), 7.2921158553e-5 * r.x(), 0.0);
      EXPECT_LT((s.velocity->to_eigen() - turning).norm(), 1e-9);
      // A rotation keeps lengths, so the distance from the Earth's centre must stay that of the
      // site at each epoch.
      EXPECT_NEAR(s.position.magnitude(), site().position.magnitude(), 1e-9);
    }
    EXPECT_EQ(samples, c.samples);
  }
}

TEST(EarthFixedObserverEphemeris, RefusesReversedAndHugeIntervals) {
  use_test_eop_tables();
  const auto reversed = nv::earth_fixed_observer_ephemeris(site(), kStart, kStart - TimeSpan{0, 1});
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().message(), "start epoch must be <= end epoch");
  // A span this long would otherwise ask for hundreds of millions of states up front.
  const auto huge =
      nv::earth_fixed_observer_ephemeris(site(), kStart, ModifiedJulianDate(2'000'000, 0, TimeSystem::UTC));
  ASSERT_FALSE(huge);
  // A million samples enclose 999,999 steps, and 999,999 × 60 s = 59,999,940 s.
  EXPECT_NE(huge.error().message().find("exceeds the limit of 59999940 s (1000000 samples at 60 s)"),
            std::string::npos);
  // Start and end are equal here, which the zero span above shows to be valid, so the frame is
  // what gets refused.
  CartesianState relative = site();
  relative.reference_frame = ReferenceFrame::RIC;
  const auto unsupported = nv::earth_fixed_observer_ephemeris(relative, kStart, kStart);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(), "Unsupported reference frame transformation from RIC to ITRF");
}

TEST(EarthFixedObserverStatesAt, AppliesTheGridRotations) {
  use_test_eop_tables();
  nv::SharedAccessGrid rotated_grid, identity_grid;
  for (int i = 0; i < 10; ++i) rotated_grid.epochs.push_back(kStart + TimeSpan::from_seconds(60.0 * i));
  identity_grid.epochs = rotated_grid.epochs;
  const auto& epochs = rotated_grid.epochs;
  // Eight rotations against ten epochs: the knot count must follow the rotations, so the last two
  // epochs yield no state.
  for (int i = 0; i < 8; ++i) {
    const auto rotation = nv::frames::ITRFToTEMERotation::create(epochs[i]);
    ASSERT_TRUE(rotation);
    // The grid holds the matrices in the direction from TEME to the Earth. The transpose of a
    // rotation is its inverse; storing the matrices untransposed would turn the site the wrong
    // way.
    rotated_grid.rotations.push_back(
        {rotation->itrf_to_pef_matrix.transpose(), rotation->pef_to_teme_matrix.transpose()});
    identity_grid.rotations.push_back({Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Identity()});
  }
  const auto fixed = nv::earth_fixed_observer_states_at(site(), identity_grid);
  ASSERT_TRUE(fixed);
  ASSERT_EQ(fixed->knots.size(), 8u);
  for (const auto& s : fixed->knots) EXPECT_EQ(s.position, site().position);

  const auto rotated = nv::earth_fixed_observer_states_at(site(), rotated_grid);
  // The epochs 0 to 7 span 420 s, which the minute rule samples at the same eight instants.
  const auto sampled = nv::earth_fixed_observer_ephemeris(site(), epochs.front(), epochs[7]);
  ASSERT_TRUE(rotated && sampled);
  ASSERT_EQ(sampled->knots.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(rotated->knots[i].epoch, sampled->knots[i].epoch);
    EXPECT_LT((rotated->knots[i].position - sampled->knots[i].position).magnitude(), 1e-9);
    ASSERT_TRUE(rotated->knots[i].velocity && sampled->knots[i].velocity);
    EXPECT_LT((*rotated->knots[i].velocity - *sampled->knots[i].velocity).magnitude(), 1e-9);
  }
  // The epochs stay in place, so the missing rotations alone cause the error.
  identity_grid.rotations.clear();
  const auto empty = nv::earth_fixed_observer_states_at(site(), identity_grid);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "failed to build earth-fixed observer ephemeris");
}
