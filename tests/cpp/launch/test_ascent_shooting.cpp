// The shooting evaluations of a guided ascent, from a liftoff state given directly (no
// Earth-orientation data needed).
#include <cmath>
#include <limits>
#include <numbers>
#include <variant>

#include <gtest/gtest.h>

#include "launch/ascent_shooting.hpp"

namespace nv {
namespace {

constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();

struct Fixture {
  LaunchVehicle vehicle;
  LaunchSite site;
  ShootingContext context;
  ShootingSettings settings{KickTrigger{KickTrigger::Kind::Altitude, 1000.0}, 0.01, PerformancePriority::Speed};

  Fixture() {
    const auto stage = [](double dry, double propellant, double thrust, double isp) {
      return *LaunchStage::make(dry, {Tank{"t", propellant}}, Thruster{"e", {}, thrust, isp});
    };
    vehicle = *LaunchVehicle::make({stage(8000, 90000, 1.6e6, 290), stage(1500, 16000, 1.6e5, 340)}, 1000);
    site = *LaunchSite::make(GeodeticPosition::at(0.5, -1.4, 0.0), 0.5, 2.0);
    const CartesianVector r{3500.0, -4400.0, 3040.0};
    const double w = ASCENT_EARTH_RATE;
    const ModifiedJulianDate epoch(57754, 0, TimeSystem::UTC);
    context = ShootingContext{
        &vehicle, &site,
        epoch,    CartesianState{epoch, r, CartesianVector{-w * r.y, w * r.x, 0.0}, std::nullopt, ReferenceFrame::TEME},
        0.0,      0.0,
        0.0};
  }
};

TEST(AscentShooting, ResidualsVanishOnTheirOwnInjection) {
  Fixture f;
  const ShootingCandidate candidate{1.2, 0.08, 400.0};
  const auto first = candidate_injection_residuals(f.settings, f.context, candidate);
  ASSERT_TRUE(first);
  ShootingContext aimed = f.context;
  aimed.target_raan = first->raan;  // the target node was 0, so this is the injection node in (−π, π]
  aimed.target_flight_path_angle = first->flight_path_angle;
  aimed.target_speed = first->speed;
  const auto zero = candidate_injection_residuals(f.settings, aimed, candidate);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->flight_path_angle, 0.0);
  EXPECT_EQ(zero->speed, 0.0);
  EXPECT_NEAR(zero->raan, 0.0, 1e-15);
  // A target node a turn away reads the same residual, wrapped.
  aimed.target_raan = first->raan + 2.0 * std::numbers::pi - 0.1;
  EXPECT_NEAR(candidate_injection_residuals(f.settings, aimed, candidate)->raan, 0.1, 1e-12);
}

TEST(AscentShooting, CandidatePreparation) {
  Fixture f;
  const auto clamped = candidate_injection_residuals(f.settings, f.context, {1.2, 2.0, 100.0});
  const auto at_limit = candidate_injection_residuals(f.settings, f.context, {1.2, std::numbers::pi / 2, 100.0});
  // A horizontal kick at 100 m flies into the ground; the clamped candidate flies the same way.
  ASSERT_FALSE(clamped || at_limit);
  EXPECT_EQ(clamped.error().to_string(), at_limit.error().to_string());
  EXPECT_TRUE(clamped.error().to_string().starts_with("ascent goes below the Earth's surface"));
  EXPECT_EQ(candidate_injection_residuals(f.settings, f.context, {1.2, QUIET_NAN, 100.0}).error().to_string(),
            "kick angle NaN rad is not finite and within [0, pi/2]");
  EXPECT_EQ(candidate_injection_residuals(f.settings, f.context, {1.2, 0.1, INFINITY}).error().to_string(),
            "commanded cutoff time inf s is not finite and strictly positive");
  const auto nan_cutoff = candidate_injection_residuals(f.settings, f.context, {1.2, 0.1, QUIET_NAN});
  const auto tiny_cutoff = candidate_injection_residuals(f.settings, f.context, {1.2, 0.1, -5.0});
  ASSERT_TRUE(nan_cutoff && tiny_cutoff);
  EXPECT_EQ(nan_cutoff->speed, tiny_cutoff->speed);
  ShootingSettings bad = f.settings;
  bad.trigger.threshold = -1.0;
  EXPECT_EQ(candidate_injection_residuals(bad, f.context, {1.2, 0.1, 1.0}).error().to_string(),
            "kick trigger threshold -1 is not finite and non-negative");

  const auto profile = fly_candidate_profile(f.settings, f.context, {1.2, 3.0, 0.001}, 7, 0.25);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->cutoff, 0.001);
  EXPECT_EQ(profile->kick_angle, std::numbers::pi / 2);
  EXPECT_EQ(profile->iterations, 7u);
  EXPECT_EQ(profile->residual_norm, 0.25);
  EXPECT_EQ(profile->profile.states.size(), 2u);
}

TEST(AscentShooting, FailureClassification) {
  Fixture f;
  ShootingContext far = f.context;
  far.target_speed = 50.0;
  const AscentSolveError over = classify_shooting_failure(f.settings, far, 9, 1.2, 0.08, 0.5);
  const auto* budget = std::get_if<AscentSolveError::InjectionSpeedOverBudget>(&over.value);
  ASSERT_NE(budget, nullptr);
  EXPECT_EQ(budget->target_speed, 50.0);
  EXPECT_GT(budget->best_speed, 7.0);
  far.target_speed = 1.0;
  EXPECT_TRUE(std::holds_alternative<AscentSolveError::CorrectorNotConverged>(
      classify_shooting_failure(f.settings, far, 9, 1.2, 0.08, 0.5).value));
  // A flight that cannot be flown (azimuth outside the corridor) is no verdict on the budget.
  far.target_speed = 50.0;
  EXPECT_TRUE(std::holds_alternative<AscentSolveError::CorrectorNotConverged>(
      classify_shooting_failure(f.settings, far, 9, 3.0, 0.08, 0.5).value));
}

}  // namespace
}  // namespace nv

namespace nv {
namespace {

// A state at the ascending node `node` of an orbit inclined by `inclination`.
CartesianState at_node(double node, double inclination) {
  const CartesianVector r{7000.0 * std::cos(node), 7000.0 * std::sin(node), 0.0};
  const CartesianVector v{-7.5 * std::sin(node) * std::cos(inclination), 7.5 * std::cos(node) * std::cos(inclination),
                          7.5 * std::sin(inclination)};
  return CartesianState{ModifiedJulianDate(60000, 0, TimeSystem::TT), r, v, std::nullopt, ReferenceFrame::TEME};
}

// The node difference is reduced into (−π, π]: a node passing through 0 next to a target node of
// 0.01 rad gives a small sign change, which a remainder left in (−2π, 2π) (6.265 then 0.0037)
// would read as a wrap.
TEST(InjectionNodeError, ReducedIntoTheHalfOpenInterval) {
  constexpr double PI = std::numbers::pi;
  struct Case {
    double node, target, expected;
  } cases[] = {
      {6.275, 0.01, 6.275 - 0.01 - 2.0 * PI},
      {0.0137, 0.01, 0.0137 - 0.01},
      {3.0, 3.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(injection_node_error(at_node(c.node, 0.9), c.target), c.expected, 1e-12) << c.node;
  }
  const double before = injection_node_error(at_node(6.275, 0.9), 0.01);
  const double after = injection_node_error(at_node(0.0137, 0.9), 0.01);
  EXPECT_LT(before, 0.0);
  EXPECT_GT(after, 0.0);
  EXPECT_LT(std::abs(after - before), PI);
  // An equatorial orbit has no node: 0 is used.
  EXPECT_NEAR(injection_node_error(at_node(2.0, 0.0), 0.5), -0.5, 1e-15);
}

}  // namespace
}  // namespace nv
