// The sensor access grid: the one-minute sampling rule, the shadow clearance, the margin's gates
// and degenerate cases, the Sun and Moon between samples, and the shared and owned grids.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "access/earth_fixed_observer.hpp"
#include "elements/geodetic.hpp"
#include "access/access_grid_build.hpp"
#include "eop_fixtures.hpp"
#include "sensor_access_fixtures.hpp"

using Eigen::Vector3d;
using nv::CartesianState;
using nv::CartesianVector;
using nv::Ephemeris;
using nv::ModifiedJulianDate;
using nv::ReferenceFrame;
using nv::TimeSpan;
using nv::TimeSystem;

namespace {

using sensor_access_fixtures::arc;
using sensor_access_fixtures::at;
using sensor_access_fixtures::INF;
using sensor_access_fixtures::kStart;
using sensor_access_fixtures::QUIET_NAN;

// Tests sensor access from single geometries up to whole grids. A margin is a signed number: zero
// or more means access, the tightest gate sets it, and -INF stands for geometry that cannot be
// judged. This helper fixes the Sun on +z and the Moon on -y, with no bistatic gate and no
// supplied shadow clearance, so a test varies just the observer, target, bore and constraints. The
// grid tests then check that positions prepared in advance and positions looked up on demand lead
// to the same margins, and that unusable spans are refused.
double margin(const Vector3d& o, const Vector3d& t, const Vector3d& bore, const nv::SensorConstraints& c = {}) {
  return nv::access_constraint_margin(o, t, Vector3d(0, 0, 1.5e8), Vector3d(0, -3.8e5, 0), bore, c, nullptr, {},
                                      std::nullopt);
}

}  // namespace

TEST(AccessSampling, OneMinuteStepsEndingAtEnd) {
  const struct {
    double span_s;
    // A span of 630 s gives eleven samples from 0 to 600 s plus the end, twelve in total. A
    // reversed span of -5 s still gives the start.
    std::size_t samples;
  } cases[] = {{0, 1}, {600, 11}, {630, 12}, {59.999, 2}, {-5, 1}};
  for (const auto& c : cases) {
    const auto epochs = nv::access_sample_epochs(kStart, at(c.span_s));
    ASSERT_EQ(epochs.size(), c.samples) << c.span_s;
    EXPECT_EQ(epochs.front(), kStart);
    // Skipped for the reversed span, whose one sample is the start and not the requested end.
    if (c.span_s > 0) EXPECT_EQ(epochs.back(), at(c.span_s));
    // The count is a separate function, so it has to follow the same rule as the list, including
    // for zero and reversed spans.
    EXPECT_EQ(nv::access_sample_count(kStart, at(c.span_s)), c.samples);
  }
}

// The clearance is a signed distance to a cylinder of the Earth's radius that starts at the plane
// through the Earth's centre and runs away from the Sun. Inside, it is minus the distance to the
// nearest boundary: at (-100, 6000, 0) the plane is 100 km away and the wall 378.137 km, giving
// -100. Outside past both boundaries, the two distances combine: 3 km sunward and 4 km beyond the
// wall give 5.
TEST(AccessMargin, EarthShadowClearance) {
  const Vector3d sun(1.5e8, 0, 0);
  EXPECT_DOUBLE_EQ(nv::earth_shadow_clearance_km(Vector3d(-7000, 0, 0), sun), -6378.137);
  EXPECT_DOUBLE_EQ(nv::earth_shadow_clearance_km(Vector3d(7000, 0, 0), sun), 7000.0);
  EXPECT_DOUBLE_EQ(nv::earth_shadow_clearance_km(Vector3d(-7000, 6400, 0), sun), 6400 - 6378.137);
  EXPECT_DOUBLE_EQ(nv::earth_shadow_clearance_km(Vector3d(-100, 6000, 0), sun), -100.0);
  EXPECT_DOUBLE_EQ(nv::earth_shadow_clearance_km(Vector3d(3, 6382.137, 0), sun), 5.0);
  // A zero or infinite Sun vector has no direction and so casts no shadow; INF keeps the clearance
  // from binding.
  EXPECT_EQ(nv::earth_shadow_clearance_km(Vector3d(1, 2, 3), Vector3d::Zero()), INF);
  EXPECT_EQ(nv::earth_shadow_clearance_km(Vector3d(1, 2, 3), Vector3d(INF, 0, 0)), INF);
}

TEST(AccessMargin, DefaultConstraintsPassAnyRealGeometry) {
  // The observer's own position doubles as the bore in these calls, which points it at the zenith.
  // Its length of 6378.137 does not matter, only its direction.
  const Vector3d o(6378.137, 0, 0), t(7000, 300, 200);
  EXPECT_GE(margin(o, t, o), 0.0);
  // Exactly zero when the target lies opposite the bore (the target-angle gate at π).
  EXPECT_EQ(margin(o, Vector3d(7000, 0, 0), Vector3d(-1, 0, 0)), 0.0);
  // Degenerate: the target at the observer, a zero or infinite bore, NaN anywhere.
  EXPECT_EQ(margin(o, o, o), -INF);
  EXPECT_EQ(margin(o, t, Vector3d::Zero()), -INF);
  EXPECT_EQ(margin(o, t, Vector3d(INF, 0, 0)), -INF);
  // NaN must come out as -INF and not be lost on the way: std::min(a, NaN), for example, returns
  // a, which could turn a broken input into access.
  EXPECT_EQ(margin(o, Vector3d(QUIET_NAN, 0, 0), o), -INF);
  nv::SensorConstraints nan_range;
  nan_range.maximum_range = QUIET_NAN;  // only reachable natively; the record's setters refuse it
  EXPECT_EQ(margin(o, t, o, nan_range), -INF);
}

TEST(AccessMargin, EachGateBinds) {
  const Vector3d o(6378.137, 0, 0), up(1, 0, 0);
  const Vector3d overhead(6878.137, 0, 0), low(6478.137, 1000, 0);
  nv::SensorConstraints c;
  // The Earth angle is measured from the direction to the Earth's centre, so the horizontal is at
  // 90° and this limit is 100°. The low target stands at about 95.7° and misses it by some 4.3°;
  // the overhead one is at 180°.
  c.minimum_earth_angle = std::numbers::pi / 2 + 10 * std::numbers::pi / 180;  // 10° above the horizon
  EXPECT_GT(margin(o, overhead, up, c), 0.0);
  EXPECT_LT(margin(o, low, up, c), 0.0);  // about 5.7° up
  c = {};
  c.maximum_range = 499.0;
  // The target is 500 km away, so the margin is 499 - 500 = -1, in kilometres. Angle gates give
  // radians, so the size of a margin depends on which gate binds.
  EXPECT_DOUBLE_EQ(margin(o, overhead, up, c), -1.0);
  // Zero is a real limit here, not a way to switch the gate off.
  c.maximum_range = 0.0;
  EXPECT_LT(margin(o, overhead, up, c), 0.0);
  c = {};
  c.maximum_target_angle = 0.1;
  // The line of sight is (100, 1000, 0), about 1.471 rad from the bore, so the margin is about
  // -1.371 rad.
  EXPECT_NEAR(margin(o, low, up, c), 0.1 - std::atan2(1000, 100), 1e-15);
  c = {};
  c.allow_target_eclipse = false;  // a target behind the Earth from the Sun
  // The Sun is moved to +x for this case. The target on the far side then has the clearance of
  // -6378.137 km found in the shadow test.
  EXPECT_LT(nv::access_constraint_margin(Vector3d(-6378.137, 0, 0), Vector3d(-7000, 0, 0), Vector3d(1.5e8, 0, 0),
                                         Vector3d(0, 3.8e5, 0), Vector3d(-1, 0, 0), c, nullptr, {}, std::nullopt),
            0.0);
  c = {};
  c.allow_sensor_eclipse = false;  // a supplied observer clearance is used as given
  // The observer is on the sunlit side, where its own clearance would be +6378.137 km. Getting -3
  // shows that the supplied value replaces the computed one.
  EXPECT_EQ(
      nv::access_constraint_margin(o, overhead, Vector3d(1.5e8, 0, 0), Vector3d(0, 3.8e5, 0), up, c, nullptr, {}, -3.0),
      -3.0);
}

TEST(AccessMargin, BistaticGateTakesTheBestTransmitter) {
  const Vector3d receiver(6378.137, 0, 0), target(7378.137, 0, 0), up(1, 0, 0);
  const double rr = 1000.0;
  nv::BistaticGate gate;
  const std::vector<Vector3d> sites{Vector3d(0, 6378.137, 0), Vector3d(6378.137, 100, 0)};
  gate.minimum_elevations = {0.0, 0.0};
  const double r_far = (target - sites[0]).norm(), r_near = (target - sites[1]).norm();
  // The bound applies to the product of the two path lengths, in km². Here 1000 km × about 1004.99
  // km is some 1,004,988 km², and the bound leaves 0.5 above it, which is the margin expected
  // below.
  gate.max_range_products = {1.0, rr * r_near + 0.5};  // the first never closes, the second does
  nv::SensorConstraints c;
  // Were this gate still applied, the receiver's 1000 km range would give 1 - 1000 = -999 and hide
  // the bistatic result.
  c.maximum_range = 1.0;  // the range gate is replaced while the gate is active
  const double m = nv::access_constraint_margin(receiver, target, Vector3d(0, 0, 1.5e8), Vector3d(0, -3.8e5, 0), up, c,
                                                &gate, sites, std::nullopt);
  EXPECT_NEAR(m, 0.5, 1e-6);
  // The first transmitter sees the target below its horizon: its margin is the elevation term.
  EXPECT_LT(std::numbers::pi / 2 - std::acos(sites[0].normalized().dot((target - sites[0]).normalized())), 0.0);
  EXPECT_GT(r_far, r_near);
  // A NaN bound leaves only the elevation test.
  gate.max_range_products = {QUIET_NAN, QUIET_NAN};
  // The nearer transmitter sees the target high above its horizon, so its elevation term alone
  // makes the margin positive.
  EXPECT_GT(nv::access_constraint_margin(receiver, target, Vector3d(0, 0, 1.5e8), Vector3d(0, -3.8e5, 0), up, c, &gate,
                                         sites, std::nullopt),
            0.0);
  // No transmitter at this instant: nothing is detected.
  EXPECT_EQ(nv::access_constraint_margin(receiver, target, Vector3d(0, 0, 1.5e8), Vector3d(0, -3.8e5, 0), up, c, &gate,
                                         {}, std::nullopt),
            -INF);
}

TEST(AccessMargin, HorizonBoreNeedsALocalFrame) {
  // On the z axis there is no east direction, and at the Earth's centre there is no up, so neither
  // place can have a bore.
  EXPECT_FALSE(nv::horizon_bore_in_teme(Vector3d(0, 0, 6356.0), 0.3, 0.2));
  EXPECT_FALSE(nv::horizon_bore_in_teme(Vector3d::Zero(), 0.3, 0.2));
  // At an elevation of 90° the azimuth drops out, so the arbitrary 1.0 must not tilt the result.
  // For the two bores after it, azimuth runs from north (+z here) through east (+y).
  const auto zenith = nv::horizon_bore_in_teme(Vector3d(6378.137, 0, 0), 1.0, std::numbers::pi / 2);
  ASSERT_TRUE(zenith);
  EXPECT_NEAR((*zenith - Vector3d(1, 0, 0)).norm(), 0.0, 1e-15);
  const auto north = nv::horizon_bore_in_teme(Vector3d(6378.137, 0, 0), 0.0, 0.0);
  EXPECT_NEAR((*north - Vector3d(0, 0, 1)).norm(), 0.0, 1e-15);
  const auto east = nv::horizon_bore_in_teme(Vector3d(6378.137, 0, 0), std::numbers::pi / 2, 0.0);
  EXPECT_NEAR((*east - Vector3d(0, 1, 0)).norm(), 0.0, 1e-15);
}

TEST(AccessGrid, BodiesBetweenSamples) {
  std::vector<ModifiedJulianDate> epochs;
  std::vector<std::optional<Vector3d>> cubic;
  for (int i = 0; i < 6; ++i) {
    const double t = 60.0 * i;
    epochs.push_back(at(t));
    cubic.emplace_back(Vector3d(t * t * t * 1e-3, 2 * t, -t * t));
  }
  // Central-difference tangents reproduce a quadratic exactly inside the grid.
  const auto mid = nv::interpolate_body_at_epoch(epochs, cubic, at(150.0));
  ASSERT_TRUE(mid);
  EXPECT_NEAR((*mid)(1), 300.0, 1e-9);
  EXPECT_NEAR((*mid)(2), -22500.0, 1e-6);
  // On a sample epoch the stored value comes back unchanged, even at the first sample, where no
  // central difference exists.
  EXPECT_EQ(nv::interpolate_body_at_epoch(epochs, cubic, at(120.0)), cubic[2]);
  EXPECT_EQ(nv::interpolate_body_at_epoch(epochs, cubic, at(0.0)), cubic[0]);
  // A tangent needs a neighbour on both sides, so the first and last intervals have no
  // interpolated value although the epoch is within the grid.
  EXPECT_FALSE(nv::interpolate_body_at_epoch(epochs, cubic, at(30.0)));   // first interval
  EXPECT_FALSE(nv::interpolate_body_at_epoch(epochs, cubic, at(270.0)));  // last interval
  EXPECT_FALSE(nv::interpolate_body_at_epoch(epochs, cubic, at(-1.0)));
  EXPECT_FALSE(nv::interpolate_body_at_epoch(epochs, cubic, at(301.0)));
  // The epoch 150 s lies between samples 2 and 3, and its tangents also need samples 1 and 4.
  // Losing sample 1 is enough to leave no value.
  cubic[1].reset();
  EXPECT_FALSE(nv::interpolate_body_at_epoch(epochs, cubic, at(150.0)));  // next to a missing sample
}

TEST(AccessGrid, OwnedGridFollowsTheObserver) {
  use_test_eop_tables();
  const Ephemeris half = arc("half", Vector3d(7000, 0, 0), Vector3d(0, 7, 0), 0, 300);
  // The observer's states end at 300 s but the grid runs to 600 s, so samples 6 to 10 repeat the
  // position of sample 5.
  const auto grid = nv::build_owned_access_grid(half, kStart, at(600), std::nullopt, true);
  ASSERT_TRUE(grid);
  ASSERT_EQ(grid->size(), 11u);
  EXPECT_EQ(grid->observer_positions.back(), grid->observer_positions[5]);  // held at its last knot
  EXPECT_EQ(grid->shadow_clearances.size(), 11u);
  EXPECT_TRUE(grid->transmitter_positions().empty());
  // An observer without states is not an error: the grid has no samples but still reports the
  // requested span.
  const auto empty = nv::build_owned_access_grid(Ephemeris{}, kStart, at(600), std::nullopt, false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(empty->start, kStart);
  EXPECT_EQ(empty->end, at(600));
}

TEST(AccessGrid, SharedAndOwnedGridsGiveIdenticalMargins) {
  use_test_eop_tables();
  const Ephemeris observer = arc("obs", Vector3d(7000, 0, 0), Vector3d(0, 7.5, 0), 0, 1800);
  const Ephemeris target = arc("tgt", Vector3d(0, 7200, 100), Vector3d(-7.4, 0, 0.5), 0, 1800);
  const Ephemeris none;
  const std::vector<const Ephemeris*> targets{&target, &none};
  const std::vector<nv::GeodeticPosition> sites{nv::GeodeticPosition::at(0.2, 0.1, 0.0)};
  const auto shared = nv::build_shared_access_grid(targets, sites, kStart, at(1800));
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->epochs.size(), 31u);
  // A target without states keeps its slot, filled with NaN, so that the index into body_positions
  // still matches the index into targets.
  for (const auto& p : shared->body_positions[1]) EXPECT_TRUE(std::isnan(p.x()));

  nv::BistaticGate gate{{nv::itrf_position_from_geodetic(sites[0].coordinates()).to_eigen()}, {5e7}, {0.0}};
  nv::SensorConstraints c;
  // Both eclipse gates are switched on so that the shadow clearances of the two grids take part in
  // the comparison.
  c.allow_sensor_eclipse = false;
  c.allow_target_eclipse = false;
  const auto view = nv::SensorAccessGrid::sample_shadow(observer, *shared, &gate, true);
  const auto owned = nv::build_owned_access_grid(observer, kStart, at(1800), std::span(gate.itrf_positions), true);
  ASSERT_TRUE(owned);
  ASSERT_EQ(view.size(), owned->size());
  std::vector<std::optional<Vector3d>> bores;
  for (const auto& p : view.observer_positions) bores.emplace_back(p);
  // The same constraints reach the target by two routes: this context reads its positions from the
  // shared grid, while the next has none and looks them up in the ephemeris.
  const nv::SampleMarginContext from_view{view, &shared->body_positions[0], nullptr, bores, &gate, c};
  const nv::SampleMarginContext from_owned{*owned, nullptr, &target, bores, &gate, c};
  for (std::size_t i = 0; i < view.size(); ++i) {
    // Exact equality is intended. With a tolerance, a margin near zero could differ in sign
    // between the routes and shift a window.
    EXPECT_EQ(nv::margin_at_sample(from_view, i), nv::margin_at_sample(from_owned, i)) << i;
  }
  const nv::SampleMarginContext missing{view, &shared->body_positions[1], nullptr, bores, &gate, c};
  EXPECT_EQ(nv::margin_at_sample(missing, 3), -INF);

  // The margin between samples agrees with the one at a sample epoch.
  const nv::EpochMarginContext epoch_context{observer, target, view, nv::ZenithBore{}, &gate, c};
  // Sample 7 is at 420 s. The bore is worked out from ZenithBore here instead of being read from
  // the list, hence a tolerance in place of exact equality.
  const auto at_sample = nv::access_margin_at_epoch(epoch_context, view.epochs()[7]);
  ASSERT_TRUE(at_sample);
  EXPECT_NEAR(*at_sample, nv::margin_at_sample(from_view, 7), 1e-9);
  // This checks that a margin exists between the samples at 360 and 420 s, not that it grants
  // access.
  EXPECT_TRUE(nv::access_margin_at_epoch(epoch_context, at(412.5)));

  const auto empty_view = nv::SensorAccessGrid::sample_shadow(none, *shared, nullptr, true);
  EXPECT_EQ(empty_view.size(), 0u);
  EXPECT_EQ(empty_view.end, at(1800));
}

TEST(AccessGrid, RefusesReversedAndOversizedSpans) {
  use_test_eop_tables();
  const auto reversed = nv::build_shared_access_grid({}, {}, kStart, kStart - TimeSpan{0, 1});
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().to_string(), "start epoch must be <= end epoch");
  const auto huge = nv::build_shared_access_grid({}, {}, kStart, ModifiedJulianDate(2'000'000, 0, TimeSystem::UTC));
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().to_string().find("exceeds the limits"), std::string::npos);
  const Ephemeris t = arc("t", Vector3d(7000, 0, 0), Vector3d(0, 7, 0), 0, 60);
  // Forty days make 57,601 samples, and 2000 targets bring that to 115,202,000 positions. The
  // entries all point to one short ephemeris, so the test itself stays cheap.
  const std::vector<const Ephemeris*> many(2000, &t);
  const auto too_many = nv::build_shared_access_grid(many, {}, kStart, kStart + TimeSpan::from_days(40));
  ASSERT_FALSE(too_many);
  // Start and end are equal, so neither the order nor the length of the span can be the reason for
  // the refusal; the epoch itself is.
  const auto beyond_eop = nv::build_shared_access_grid({}, {}, ModifiedJulianDate(90000, 0, TimeSystem::UTC),
                                                       ModifiedJulianDate(90000, 0, TimeSystem::UTC));
  ASSERT_FALSE(beyond_eop);
}

TEST(EarthFixedObserverStatesAt, SharedGridFormMatchesTheSampledForm) {
  use_test_eop_tables();
  const CartesianState site = nv::GeodeticPosition::at(0.6, -1.4, 0.3).site_state(kStart);
  // The extra 30 s puts the end between steps: 181 samples up to 10,800 s and a last one at 10,830
  // s, so both forms must treat the short final step alike. The rotations here come from the grid
  // builder.
  const auto grid = nv::build_shared_access_grid({}, {}, kStart, at(3 * 3600 + 30));
  ASSERT_TRUE(grid);
  const auto from_grid = nv::earth_fixed_observer_states_at(site, *grid);
  const auto sampled = nv::earth_fixed_observer_ephemeris(site, kStart, at(3 * 3600 + 30));
  ASSERT_TRUE(from_grid && sampled);
  // The loop indexes both lists by the length of one, so their sizes have to match before it runs.
  ASSERT_EQ(from_grid->knots.size(), sampled->knots.size());
  for (std::size_t i = 0; i < sampled->knots.size(); ++i) {
    EXPECT_EQ(from_grid->knots[i].epoch, sampled->knots[i].epoch);
    EXPECT_LT((from_grid->knots[i].position - sampled->knots[i].position).magnitude(), 1e-9);
    ASSERT_TRUE(from_grid->knots[i].velocity && sampled->knots[i].velocity);
    EXPECT_LT((*from_grid->knots[i].velocity - *sampled->knots[i].velocity).magnitude(), 1e-9);
  }
}
