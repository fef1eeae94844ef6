// Simulated and synthetic observations on hand-made states: refusals and their texts, the
// geometry without light time, the right-ascension scale towards the pole, and the visibility
// test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "eop_fixtures.hpp"
#include "estimation/observation/simulated_observation.hpp"
#include "math/splitmix64.hpp"

namespace {

using nv::CartesianState;
using nv::CartesianVector;
using nv::ModifiedJulianDate;
using nv::ReferenceFrame;
using nv::Sensor;

// Checks two ways of making an observation from known states: one draws repeatable noise from a
// seed and ids, the other places the observer at the frame's origin and adds none. Small builders
// supply the states and sensors, so a test spells out just the geometry and the noise channels it
// is about. Expected angles are worked out independently with atan2 or a closed-form light time,
// then compared exactly or within rounding. The shared epoch matters, because states at different
// epochs fail the visibility test.
const ModifiedJulianDate EPOCH(57754, 0, nv::TimeSystem::UTC);
// Sits on the x axis, so a target's offset is its position less 6378 km in x: (7000, 300, 800) is
// seen along (622, 300, 800).
const CartesianState OBSERVER{
    EPOCH, {6378.0, 0.0, 0.0}, CartesianVector{0.0, 0.465, 0.0}, std::nullopt, ReferenceFrame::TEME};

CartesianState at(CartesianVector r, std::optional<CartesianVector> v) {
  return {EPOCH, r, v, std::nullopt, ReferenceFrame::TEME};
}

// An empty optional leaves a channel undeclared, whereas 0.0 declares it with no noise, so the
// channel still appears in the observation. The id feeds the noise stream and the refusal texts,
// so tests that spell out "sim" depend on it.
Sensor sensor(std::optional<double> angular, std::optional<double> rate = std::nullopt,
              std::optional<double> range = std::nullopt, std::optional<double> range_rate = std::nullopt) {
  Sensor s;
  s.id = "sim";
  s.angular_noise = angular;
  s.angular_rate_noise = rate;
  s.range_noise = range;
  s.range_rate_noise = range_rate;
  return s;
}

// An unexpected success is recorded without stopping the test, and the empty string returned then
// fails the caller's text comparison too, instead of reading an error that does not exist.
std::string failure(const Sensor& s, const CartesianState& target) {
  auto result = nv::simulate_topocentric_observation(s, OBSERVER, target, EPOCH, ReferenceFrame::TEME, 1, "t");
  EXPECT_FALSE(result.has_value());
  return result ? "" : result.error().message();
}

TEST(SimulatedObservation, Refusals) {
  const CartesianState moving = at({7000.0, 100.0, 50.0}, CartesianVector{0.0, 7.5, 0.0});
  const CartesianState position_only = at({7000.0, 100.0, 50.0}, std::nullopt);
  // 300000 km/s lies just above c = 299792.458 km/s. The refusal comes even with zero angular
  // noise, since the angles need the light-time solution.
  EXPECT_EQ(failure(sensor(0.0), at({7000.0, 0.0, 0.0}, CartesianVector{0.0, 0.0, 300000.0})),
            "target speed 300000 km/s is at or above the speed of light; no retarded solution exists");
  EXPECT_EQ(failure(sensor(std::nullopt, std::nullopt, std::nullopt, 1e-3), position_only),
            "sensor 'sim' declares noise for 'range_rate', but the truth geometry has no range_rate (e.g. a rate "
            "against a velocity-free or pole-singular target state)");
  // The first 63 characters run through "but the", enough to identify the refused channel without
  // repeating the explanation that follows.
  EXPECT_EQ(failure(sensor(std::nullopt, 1e-6), position_only).substr(0, 63),
            "sensor 'sim' declares noise for 'right_ascension_rate', but the");
  // TDOA is refused first, even where a declared channel lacks its truth, then FDOA.
  Sensor rf = sensor(std::nullopt, 1e-6);
  // The position-only target cannot supply the declared right-ascension rate either, so this
  // sensor has three grounds for refusal and the text shows which is tested first.
  rf.tdoa_noise = 1e-9;
  rf.fdoa_noise = 1.0;
  EXPECT_EQ(failure(rf, position_only),
            "sensor 'sim' declares tdoa_noise, but TDOA synthesis is out of scope for simulated observations");
  rf.tdoa_noise.reset();
  EXPECT_EQ(failure(rf, moving),
            "sensor 'sim' declares fdoa_noise, but FDOA synthesis is out of scope for simulated observations");
  // Straight above the pole of the frame: no right-ascension rate.
  const CartesianState above = at({6378.0, 0.0, 1000.0}, CartesianVector{0.0, 0.465, 0.0});
  // The offset is (0, 0, 1000), with no component in the xy plane, so the rate is undefined
  // although both states have velocities.
  EXPECT_EQ(failure(sensor(std::nullopt, 1e-6), above).substr(0, 63),
            "sensor 'sim' declares noise for 'right_ascension_rate', but the");
}

TEST(SimulatedObservation, ExactAnglesWithAndWithoutLightTime) {
  const CartesianState target = at({7000.0, 300.0, 800.0}, CartesianVector{-0.5, 7.4, 1.0});
  auto exact = nv::simulate_topocentric_observation(sensor(0.0), OBSERVER, target, EPOCH, ReferenceFrame::TEME, 4, "t");
  ASSERT_TRUE(exact.has_value());
  const auto& e = exact->topocentric_state.elements();
  EXPECT_FALSE(e.range || e.range_rate || e.right_ascension_rate || e.declination_rate);
  nv::TopocentricElements geometric;
  geometric.right_ascension = std::atan2(300.0, 622.0);
  geometric.declination = std::atan2(800.0, std::sqrt(622.0 * 622.0 + 300.0 * 300.0));
  const auto corrected = nv::solve_light_time_geometry(geometric, OBSERVER, target);
  ASSERT_TRUE(corrected.has_value());
  // Exact equality holds because a zero sigma adds nothing to the corrected angles.
  EXPECT_EQ(e.right_ascension, corrected->right_ascension);
  EXPECT_EQ(e.declination, corrected->declination);
  // Guards the two checks above: without a real shift from light time they would pass even if no
  // correction were applied.
  EXPECT_NE(e.right_ascension, geometric.right_ascension);
  // Identical inputs reproduce the angles but not the id, so an id cannot serve to match repeated
  // runs.
  EXPECT_NE(
      exact->id,
      nv::simulate_topocentric_observation(sensor(0.0), OBSERVER, target, EPOCH, ReferenceFrame::TEME, 4, "t")->id);

  // Without a velocity on either side there is no retardation: the geometric angles.
  auto still = nv::simulate_topocentric_observation(sensor(0.0), OBSERVER, at({7000.0, 300.0, 800.0}, std::nullopt),
                                                    EPOCH, ReferenceFrame::TEME, 4, "t");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->topocentric_state.elements().right_ascension, geometric.right_ascension);
  EXPECT_EQ(still->topocentric_state.elements().declination, geometric.declination);
}

TEST(SimulatedObservation, RightAscensionNoiseScalesWithSecantOfDeclinationUpToTheFloor) {
  // The same stream at every geometry (seed, epoch and ids fixed): the right-ascension error is
  // σ n₁ / max(|cos δ|, 1e-6).
  std::uint64_t stream = nv::simulation_stream_state(8, EPOCH, "sim", "t");
  // The first draw of the stream goes to right ascension. The seed, epoch and ids must match those
  // in the call below, or n1 would belong to another stream.
  const double n1 = nv::math::gaussian_from_splitmix64(stream);
  const double sigma = 1e-7;
  // At 1.57 the cosine is about 8e-4, still above the floor; at π/2 it is about 6e-17, so the
  // floor takes over and the error becomes 1e-7 · n₁ / 1e-6 = 0.1 n₁.
  for (const double delta : {0.0, 1.0, 1.5, 1.57, std::numbers::pi / 2}) {
    const CartesianVector d{1000.0 * std::cos(delta), 0.0, 1000.0 * std::sin(delta)};
    const CartesianState target = at(OBSERVER.position + d, std::nullopt);
    auto o = nv::simulate_topocentric_observation(sensor(sigma), OBSERVER, target, EPOCH, ReferenceFrame::TEME, 8, "t");
    ASSERT_TRUE(o.has_value());
    const double scale = std::max(std::abs(std::cos(delta)), 1e-6);
    // The offset has no y component and the target no velocity, so the true right ascension is
    // zero and the reading is the error itself. The tolerance grows with the same factor as the
    // noise.
    EXPECT_NEAR(*o->topocentric_state.elements().right_ascension, sigma * n1 / scale, 1e-15 / scale) << delta;
  }
}

TEST(SimulatedObservation, NoiseDependsOnEveryPartOfTheSeed) {
  const CartesianState target = at({7000.0, 300.0, 800.0}, CartesianVector{-0.5, 7.4, 1.0});
  const auto ra = [&](std::uint64_t seed, const ModifiedJulianDate& epoch, const char* target_id) {
    CartesianState observer = OBSERVER, moved = target;
    // Both states move to the new epoch together, so the geometry stays the same and a changed
    // result comes from the noise stream.
    observer.epoch = moved.epoch = epoch;
    return *nv::simulate_topocentric_observation(sensor(1e-5), observer, moved, epoch, ReferenceFrame::TEME, seed,
                                                 target_id)
                ->topocentric_state.elements()
                .right_ascension;
  };
  const double base = ra(1, EPOCH, "t");
  EXPECT_EQ(base, ra(1, EPOCH, "t"));
  EXPECT_NE(base, ra(2, EPOCH, "t"));
  EXPECT_NE(base, ra(1, EPOCH, "u"));
  EXPECT_NE(base, ra(1, ModifiedJulianDate(57754, 1, nv::TimeSystem::UTC), "t"));
}

TEST(SimulatedObservation, VisibilityTest) {
  use_test_eop_tables();
  const CartesianState target = at({7000.0, 300.0, 800.0}, CartesianVector{-0.5, 7.4, 1.0});
  nv::SensorConstraints open;
  EXPECT_TRUE(nv::target_meets_sensor_constraints(OBSERVER, target, open));
  nv::SensorConstraints short_range = open;
  // The offset (622, 300, 800) is about 1057 km long, beyond this limit.
  short_range.maximum_range = 900.0;
  EXPECT_FALSE(nv::target_meets_sensor_constraints(OBSERVER, target, short_range));
  CartesianState later = target;
  later.epoch = ModifiedJulianDate(57754, 1, nv::TimeSystem::UTC);
  // Even unrestricted constraints reject a pair of states whose epochs differ; the answer is a
  // plain false.
  EXPECT_FALSE(nv::target_meets_sensor_constraints(OBSERVER, later, open));
  CartesianState nan = target;
  nan.position.x = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(nv::target_meets_sensor_constraints(OBSERVER, nan, open));
}

TEST(SyntheticObservation, GeocentricNoiselessObservation) {
  const Sensor s = sensor(1e-5, std::nullopt, 0.1, 1e-3);
  auto o = nv::synthetic_observation_from_states(s, at({7000.0, 7000.0, 0.0}, CartesianVector{0.0, 0.0, 7.0}));
  ASSERT_TRUE(o.has_value());
  const auto& e = o->topocentric_state.elements();
  // The velocity is along z, so light time leaves x and y alone and the right ascension is exact.
  EXPECT_EQ(*e.right_ascension, std::atan2(7000.0, 7000.0));
  // The angles are those of the position light left: c τ = |r − v τ| with v ⟂ r.
  const double c = 299792.458;
  // Squaring gives c²τ² = r² + v²τ², hence τ = r / √(c² − 49), about 0.033 s for r ≈ 9899.5 km.
  // The target was then some 0.23 km lower, a declination near −2.3e-5 rad.
  const double tau = std::sqrt(2.0 * 7000.0 * 7000.0 / (c * c - 49.0));
  EXPECT_NEAR(*e.declination, std::atan2(-7.0 * tau, std::sqrt(2.0) * 7000.0), 1e-15);
  // Range is the distance at the epoch, not c τ, and the range rate is zero because velocity is
  // perpendicular to position.
  EXPECT_EQ(*e.range, std::sqrt(2.0) * 7000.0);
  EXPECT_EQ(*e.range_rate, 0.0);
  EXPECT_FALSE(e.right_ascension_rate || e.declination_rate);
  const CartesianState& origin = o->topocentric_state.origin_state();
  EXPECT_EQ(origin.reference_frame, ReferenceFrame::TEME);
  EXPECT_EQ(origin.position.magnitude(), 0.0);
  ASSERT_TRUE(origin.velocity.has_value());
  EXPECT_EQ(origin.velocity->magnitude(), 0.0);
  EXPECT_EQ(o->sensor, s);

  auto still = nv::synthetic_observation_from_states(s, at({7000.0, 1.0, 2.0}, std::nullopt));
  ASSERT_TRUE(still.has_value());
  // Unlike the simulated path, a declared range-rate channel without a target velocity is left
  // empty and not refused.
  EXPECT_FALSE(still->topocentric_state.elements().range_rate.has_value());
  // A zero range has no direction, and the non-finite ones are turned away with the same text.
  for (const double bad : {0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto refused = nv::synthetic_observation_from_states(s, at({bad, 0.0, 0.0}, std::nullopt));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "invalid range for synthetic observation");
  }
}

}  // namespace
