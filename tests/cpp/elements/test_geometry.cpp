// Angle rates of relative motion and the bisection that times elevation crossings.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "elements/horizon_state.hpp"
#include "eop_fixtures.hpp"

using nv::CartesianState;
using nv::CartesianVector;
using nv::HorizonElements;
using nv::HorizonState;
using nv::ModifiedJulianDate;
using nv::ReferenceFrame;
using nv::TimeSystem;

// On the z axis the horizontal distance is zero, which leaves the right ascension undefined and
// its rate without a divisor. The range rate still exists: (1000 × −3) / 1000 = −3. At zero range
// even that quotient is 0/0, and the functions must return 0.0 instead of NaN.
TEST(TopocentricAngleRates, DegenerateGeometryLeavesRatesAbsent) {
  const auto overhead = nv::topocentric_angle_rates({0, 0, 1000}, {0.1, 0.2, -3.0});
  EXPECT_EQ(overhead.range_rate, -3.0);
  EXPECT_FALSE(overhead.right_ascension_rate);
  EXPECT_FALSE(overhead.declination_rate);
  const auto zero = nv::topocentric_angle_rates({0, 0, 0}, {1, 2, 3});
  EXPECT_EQ(zero.range_rate, 0.0);
  EXPECT_FALSE(zero.right_ascension_rate);
  EXPECT_FALSE(zero.declination_rate);
  const auto horizon_zero = nv::horizon_angle_rates({0, 0, 0}, {1, 2, 3});
  EXPECT_EQ(horizon_zero.range_rate, 0.0);
  EXPECT_FALSE(horizon_zero.azimuth_rate);
  EXPECT_FALSE(horizon_zero.elevation_rate);
}

// Checks the analytic rates against central differences, (f(t) − f(−t)) / 2t, whose error shrinks
// with the square of the step. The vector has x < 0 and y > 0, well away from the ±π jump of
// atan2, which would spoil the difference.
TEST(TopocentricAngleRates, MatchFiniteDifferences) {
  const CartesianVector d{-2100.0, 3400.0, 1500.0}, u{3.1, -4.2, 5.3};
  const double step = 1e-3;
  const auto at = [&](double t) { return d + t * u; };
  const auto ra = [](const CartesianVector& v) { return std::atan2(v.y, v.x); };
  const auto dec = [](const CartesianVector& v) { return std::atan2(v.z, std::hypot(v.x, v.y)); };
  const auto rates = nv::topocentric_angle_rates(d, u);
  EXPECT_NEAR(*rates.right_ascension_rate, (ra(at(step)) - ra(at(-step))) / (2 * step), 1e-12);
  EXPECT_NEAR(*rates.declination_rate, (dec(at(step)) - dec(at(-step))) / (2 * step), 1e-12);
  // Looser than the angle checks because the range is about 4,268: one rounding step there is near
  // 1e-12, and dividing by 2e-3 raises it to about 5e-10.
  EXPECT_NEAR(rates.range_rate, (at(step).magnitude() - at(-step).magnitude()) / (2 * step), 1e-9);
}

namespace {

const ModifiedJulianDate kStart(57750, 0, TimeSystem::UTC);

// A horizon state whose elevation is the seconds from kStart less `crossing_s` (rising through 0).
struct RisingTarget {
  double crossing_s;
  // Held by pointer because operator() is const, and so that calls made through a copy of the
  // functor still reach the test's counter.
  int* evaluations;
  std::expected<HorizonState, nv::Error> operator()(const ModifiedJulianDate& epoch) const {
    ++*evaluations;
    HorizonElements e;
    // Elevation grows by one per second, so it is a plain ramp and not a real angle. With
    // crossing_s = 10, the epoch 30 s after kStart gives 20.
    e.elevation = static_cast<double>((epoch - kStart).in_seconds()) - crossing_s;
    return HorizonState(
        e, CartesianState{epoch, {6378.137, 0, 0}, CartesianVector{}, std::nullopt, ReferenceFrame::ITRF}, epoch);
  }
};

}  // namespace

// Twenty halvings of a 60 s bracket leave 60 / 2^20 s, about 57 µs, which is the error allowed.
// The crossings lie near the start, inside and near the end of the bracket, so both ends have to
// move.
TEST(BisectElevationCrossing, BisectsTwentyTimesToTheCrossing) {
  int evaluations = 0;
  const auto hi = kStart + nv::TimeSpan::from_seconds(60.0);
  for (const double crossing : {0.5, 17.25, 59.9}) {
    // The counter is shared by all three rounds and has to restart, or the exact count of 20 would
    // hold only in the first.
    evaluations = 0;
    const auto found = nv::bisect_elevation_crossing(kStart, hi, false, 0.0, RisingTarget{crossing, &evaluations});
    ASSERT_TRUE(found);
    EXPECT_EQ(evaluations, 20);
    EXPECT_LE(std::fabs((*found - kStart).in_seconds() - crossing), 60.0 / (1 << 20));
  }
}

// The same rising ramp is searched in both directions. At the 30 s midpoint the elevation is 20,
// above the threshold: a rising search takes the crossing as already past and keeps the first
// half, while a setting search takes it as still to come and keeps the second.
TEST(BisectElevationCrossing, RisingAndSettingMoveOppositeEnds) {
  int evaluations = 0;
  const auto hi = kStart + nv::TimeSpan::from_seconds(60.0);
  // One evaluation above the threshold at the midpoint: rising keeps the early half, setting the late.
  const RisingTarget target{10.0, &evaluations};
  const auto rising = nv::bisect_elevation_crossing(kStart, hi, false, 0.0, target);
  const auto setting = nv::bisect_elevation_crossing(kStart, hi, true, 0.0, target);
  EXPECT_LT((*rising - kStart).in_seconds(), 30.0);
  EXPECT_GT((*setting - kStart).in_seconds(), 30.0);
}

TEST(BisectElevationCrossing, TinyBracketAndFailures) {
  int evaluations = 0;
  // The two epochs differ by one unit in the second field of TimeSpan, too little to bisect. The
  // search must then stop without calling the evaluator, and either end is an acceptable answer.
  const auto next = kStart + nv::TimeSpan{0, 1};
  const auto tiny = nv::bisect_elevation_crossing(kStart, next, false, 0.0, RisingTarget{0.0, &evaluations});
  ASSERT_TRUE(tiny);
  EXPECT_EQ(evaluations, 0);
  EXPECT_TRUE(*tiny == kStart || *tiny == next);
  const auto failed =
      nv::bisect_elevation_crossing(kStart, kStart + nv::TimeSpan::from_seconds(60.0), false, 0.0,
                                    [](const ModifiedJulianDate&) -> std::expected<HorizonState, nv::Error> {
                                      return std::unexpected(nv::Error::failure("propagation failed"));
                                    });
  ASSERT_FALSE(failed);
  // The evaluator's error comes back as it is, its case (the Python exception) included.
  EXPECT_EQ(failed.error(), nv::Error::failure("propagation failed"));
}

TEST(HorizonFromTargetState, SiteInTemeSeesTheTargetOverhead) {
  // This suite has no fixture to load the Earth-orientation tables, so the test loads them itself
  // before asking for a TEME state.
  use_test_eop_tables();
  const auto site = nv::GeodeticPosition::at(0.4, -1.1, 0.2);
  const auto observer = site.state_at_epoch(kStart, ReferenceFrame::TEME);
  ASSERT_TRUE(observer);
  const CartesianVector up = (1.0 / observer->position.magnitude()) * observer->position;
  // The target sits 800 km further out along the observer's own geocentric direction and has no
  // velocity, which is why no azimuth rate can be expected below.
  CartesianState target{kStart, observer->position + 800.0 * up, std::nullopt, std::nullopt, ReferenceFrame::TEME};
  const auto seen = nv::horizon_state_from_target_state(site, target, kStart);
  ASSERT_TRUE(seen);
  // Rotating both points from TEME to ITRF keeps their distance, so the range stays 800 within
  // rounding.
  EXPECT_NEAR(*seen->elements().range, 800.0, 1e-9);
  // The geocentric radial leans from the ellipsoid normal by the latitude difference (~0.19 degree here).
  EXPECT_NEAR(seen->elements().elevation, std::numbers::pi / 2, 4e-3);
  EXPECT_EQ(seen->origin_state().reference_frame, ReferenceFrame::ITRF);
  EXPECT_FALSE(seen->elements().azimuth_rate);
}
