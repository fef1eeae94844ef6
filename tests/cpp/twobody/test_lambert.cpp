/*
 * Checks a universal-variable Lambert solver and the Herrick-Gibbs velocity estimate against
 * outcomes known in advance. The Lambert tests build a problem from two positions and a flight
 * time, then look at the kind of failure that comes back or at the departure speed. The
 * Herrick-Gibbs tests put three positions on a 7000 km circle, tilted or spread apart, and probe
 * just inside and just outside the two acceptance bounds. Epochs are offsets in seconds from one
 * shared constant.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "twobody/lambert.hpp"

namespace {

using nv::CartesianState;
using nv::CartesianVector;
using nv::LambertFailure;
using nv::LambertIOD;
using nv::ModifiedJulianDate;
using Cases = nv::detail::LambertFailureCases;

const ModifiedJulianDate EPOCH(60000, 0, nv::TimeSystem::TT);

// The second epoch is the first plus `tof` seconds, so a `tof` of 0 gives equal epochs and a zero
// time of flight. Neither state carries a velocity: finding it is the solver's work.
LambertIOD problem(CartesianVector r1, CartesianVector r2, double tof, double mu = 398600.4418,
                   std::uint64_t max_iterations = 100) {
  CartesianState s1{EPOCH, r1, std::nullopt, std::nullopt, nv::ReferenceFrame::TEME};
  CartesianState s2{EPOCH.add_span(nv::TimeSpan::from_seconds(tof)), r2, std::nullopt, std::nullopt,
                    nv::ReferenceFrame::TEME};
  return LambertIOD{s1, s2, mu, max_iterations, true};
}

TEST(Lambert, StumpffClosedFormsAgreeWithTheSeries) {
  // One value on each side of zero covers the trigonometric and the hyperbolic form. At |z| = 1e-3
  // the first series term left out is z³/40320, about 2.5e-14, far below the tolerance of 1e-12.
  for (double z : {1e-3, -1e-3}) {
    const auto [c2, c3] = nv::universal_c2_c3(z);
    EXPECT_NEAR(c2, 0.5 - z / 24.0 + z * z / 720.0, 1e-12);
    EXPECT_NEAR(c3, 1.0 / 6.0 - z / 120.0 + z * z / 5040.0, 1e-12);
  }
  {
    // Here √z is 2π, so 1 - cos √z vanishes and c2 is 0, while c3 = (2π - sin 2π)/(2π)³ = 1/(4π²),
    // about 0.0253.
    const auto [c2, c3] = nv::universal_c2_c3(4.0 * std::numbers::pi * std::numbers::pi);
    EXPECT_NEAR(c2, 0.0, 1e-15);
    EXPECT_NEAR(c3, 1.0 / (4.0 * std::numbers::pi * std::numbers::pi), 1e-15);
  }
  // At zero the closed forms are 0/0, so the limits 1/2 and 1/6 are required exactly.
  const auto [c2, c3] = nv::universal_c2_c3(0.0);
  EXPECT_EQ(c2, 0.5);
  EXPECT_EQ(c3, 1.0 / 6.0);
}

TEST(Lambert, FailureKindsComeInDetectionOrder) {
  const CartesianVector r1{7000.0, 0.0, 0.0};
  const CartesianVector r2{0.0, 8000.0, 0.0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Where an input breaks several rules, the kind returned shows which check runs first. A zero
  // flight time with mu = -1 reports the time; the next input, a zero position with mu = -1,
  // reports mu.
  EXPECT_TRUE(nv::lambert_universal_variable(problem(r1, r2, 0.0, -1.0)).error().is<Cases::NonPositiveTimeOfFlight>());
  EXPECT_TRUE(nv::lambert_universal_variable(problem({}, r2, 60.0, -1.0)).error().is<Cases::NonPositiveMu>());
  EXPECT_TRUE(nv::lambert_universal_variable(problem({}, r2, 60.0)).error().is<Cases::ZeroPosition>());
  EXPECT_TRUE(
      nv::lambert_universal_variable(problem(r1, {-1.0, 0.0, 0.0}, 60.0)).error().is<Cases::DegenerateTransferAngle>());
  // NaN compares false with everything, so it is not reported as a non-positive mu; it surfaces
  // later, as no solution found.
  EXPECT_TRUE(
      nv::lambert_universal_variable(problem(r1, r2, 3000.0, nan)).error().is<Cases::NoSingleRevolutionSolution>());
  // With a limit of 0 iterations the error must still report a count of 1.
  const auto budget = nv::lambert_universal_variable(problem(r1, r2, 3000.0, 398600.4418, 0));
  ASSERT_TRUE(budget.error().is<Cases::NotConverged>());
  EXPECT_EQ(std::get<Cases::NotConverged>(budget.error().value).iterations, 1u);
  EXPECT_TRUE(nv::lambert_universal_variable(problem(r1, r2, 3000.0)).has_value());
  // t(z) grows without bound towards 4π², so even a flight of a century has its single revolution.
  EXPECT_TRUE(nv::lambert_universal_variable(problem(r1, r2, 3e9)).has_value());
}

TEST(Lambert, ShortHyperbolicTransferIsBracketedBelowTheSeeds) {
  // A flight this fast is hyperbolic, which means a negative z in the universal variable.
  const double angle = 10.0 * std::numbers::pi / 180.0;
  const auto solved = nv::lambert_universal_variable(
      problem({7000.0, 0.0, 0.0}, {7000.0 * std::cos(angle), 7000.0 * std::sin(angle), 0.0}, 60.0));
  ASSERT_TRUE(solved.has_value()) << solved.error().to_string();
  // Chord of about 1220 km in a minute: about 20 km/s, far above escape speed at 7000 km.
  EXPECT_GT(solved->first.magnitude(), 19.0);
}

}  // namespace

#include "estimation/iod/herrick_gibbs.hpp"

namespace {

// r3 leaves the plane of r1 and r2 (x and y) by the normalised triple product `test`.
nv::CartesianVector tilted(double test) { return {0.0, 7000.0 * std::sqrt(1.0 - test * test), 7000.0 * test}; }

TEST(HerrickGibbs, CoplanarityBoundIsInclusiveAndTheMessageSigned) {
  const nv::CartesianVector r1{7000.0, 0.0, 0.0};
  const nv::CartesianVector r2{0.0, 7000.0, 0.0};
  const auto t = [](double s) { return EPOCH.add_span(nv::TimeSpan::from_seconds(s)); };
  EXPECT_TRUE(nv::herrick_gibbs_velocity(r1, r2, tilted(0.05), t(0), t(60), t(120), 398600.4418).has_value());
  // With r1 along x and r2 along y, the normalised triple product is the z part of r3 divided by
  // its length. The expected text stops at -0.1000 because rounding may print -0.1001 as
  // -0.10009999.
  const auto wide = nv::herrick_gibbs_velocity(r1, r2, tilted(-0.1001), t(0), t(60), t(120), 398600.4418);
  ASSERT_FALSE(wide.has_value());
  EXPECT_TRUE(wide.error().to_string().starts_with("position vectors are not sufficiently coplanar (test = -0.1000"))
      << wide.error().to_string();
  // At the bound itself (up to rounding of the construction) the test passes.
  const double at_bound = 0.1 * (1.0 - 1e-12);
  EXPECT_TRUE(nv::herrick_gibbs_velocity(r1, r2, tilted(at_bound), t(0), t(60), t(120), 398600.4418).has_value());
}

TEST(HerrickGibbs, SeparationAtTheBoundPassesAndJustAboveFails) {
  const auto t = [](double s) { return EPOCH.add_span(nv::TimeSpan::from_seconds(s)); };
  const auto state = [&](double angle, double s) {
    return CartesianState{t(s),
                          {7000.0 * std::cos(angle), 7000.0 * std::sin(angle), 0.0},
                          std::nullopt,
                          std::nullopt,
                          nv::ReferenceFrame::TEME};
  };
  const double just_below = nv::HERRICK_GIBBS_MAX_SEPARATION * (1.0 - 1e-9);
  // Both neighbouring gaps lie just under the bound, yet the first and third positions are almost
  // twice the bound apart, so that wider angle must not be held against the set.
  EXPECT_TRUE(
      nv::HerrickGibbsIOD::solve({state(0.0, 0), state(just_below, 600), state(2 * just_below, 1200)}, 398600.4418)
          .has_value());
  // The first gap, 0.0873, is above 0.087266, while the second is only 0.0001, so the message must
  // name separation12.
  const auto wide = nv::HerrickGibbsIOD::solve({state(0.0, 0), state(0.0873, 600), state(0.0874, 1200)}, 398600.4418);
  ASSERT_FALSE(wide.has_value());
  EXPECT_TRUE(wide.error().to_string().starts_with(
      "inter-observation separation exceeds the Herrick-Gibbs small-angle validity bound (0.08726646259971647 rad): "
      "separation12 = 0.0873"));
}

}  // namespace
