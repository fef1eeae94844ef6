/*
 * Checks the universal-variable Lambert solver on transfers near 7000 km: its Stumpff functions,
 * the failure it reports for each bad input, and a fast hyperbolic case. A helper builds every
 * problem from two positions and a flight time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "estimation/iod/lambert.hpp"

namespace {

using nv::CartesianState;
using nv::CartesianVector;
using nv::LambertFailure;
using nv::LambertIOD;
using nv::ModifiedJulianDate;
using Cases = nv::detail::LambertFailureCases;

const ModifiedJulianDate EPOCH(60000, 0, nv::TimeSystem::TT);

LambertIOD problem(CartesianVector r1, CartesianVector r2, double tof, double mu = 398600.4418,
                   std::uint64_t max_iterations = 100) {
  CartesianState s1{EPOCH, r1, std::nullopt, std::nullopt, nv::ReferenceFrame::TEME};
  CartesianState s2{EPOCH.add_span(nv::TimeSpan::from_seconds(tof)), r2, std::nullopt, std::nullopt,
                    nv::ReferenceFrame::TEME};
  return LambertIOD{s1, s2, mu, max_iterations, true};
}

TEST(Lambert, StumpffSeriesMeetsClosedFormsAtTheThreshold) {
  for (double z : {2e-12, -2e-12, 1e-3, -1e-3}) {
    const auto [c2, c3] = nv::stumpff_c2_c3(z);
    EXPECT_NEAR(c2, 0.5 - z / 24.0, 1e-9);
    EXPECT_NEAR(c3, 1.0 / 6.0 - z / 120.0, 1e-9);
  }
  const auto [c2, c3] = nv::stumpff_c2_c3(0.0);
  // The closed forms divide by z, so zero needs the exact limits 1/2 and 1/6.
  EXPECT_EQ(c2, 0.5);
  EXPECT_EQ(c3, 1.0 / 6.0);
}

TEST(Lambert, FailureKindsComeInDetectionOrder) {
  const CartesianVector r1{7000.0, 0.0, 0.0};
  const CartesianVector r2{0.0, 8000.0, 0.0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Several inputs are wrong at once to fix the order of the checks: flight time before mu, then
  // mu before a zero position.
  EXPECT_TRUE(nv::lambert_universal_variable(problem(r1, r2, 0.0, -1.0)).error().is<Cases::NonPositiveTimeOfFlight>());
  EXPECT_TRUE(nv::lambert_universal_variable(problem({}, r2, 60.0, -1.0)).error().is<Cases::NonPositiveMu>());
  EXPECT_TRUE(nv::lambert_universal_variable(problem({}, r2, 60.0)).error().is<Cases::ZeroPosition>());
  EXPECT_TRUE(
      nv::lambert_universal_variable(problem(r1, {-1.0, 0.0, 0.0}, 60.0)).error().is<Cases::DegenerateTransferAngle>());
  EXPECT_TRUE(nv::lambert_universal_variable(problem(r1, r2, 3e9)).error().is<Cases::NoSingleRevolutionSolution>());
  // NaN is not less than or equal to zero, so it gets past the sign check on mu and surfaces
  // later.
  EXPECT_TRUE(
      nv::lambert_universal_variable(problem(r1, r2, 3000.0, nan)).error().is<Cases::NoSingleRevolutionSolution>());
  // A budget of zero still reports one iteration; the same transfer succeeds below with the
  // default budget.
  const auto budget = nv::lambert_universal_variable(problem(r1, r2, 3000.0, 398600.4418, 0));
  ASSERT_TRUE(budget.error().is<Cases::NotConverged>());
  EXPECT_EQ(std::get<Cases::NotConverged>(budget.error().value).iterations, 1u);
  EXPECT_TRUE(nv::lambert_universal_variable(problem(r1, r2, 3000.0)).has_value());
}

TEST(Lambert, ShortHyperbolicTransferIsBracketedBelowTheSeeds) {
  // Escape speed at this radius is about 10.7 km/s, so covering 10 degrees in 60 s requires a
  // hyperbola, which has a negative universal variable z.
  const double angle = 10.0 * std::numbers::pi / 180.0;
  const auto solved = nv::lambert_universal_variable(
      problem({7000.0, 0.0, 0.0}, {7000.0 * std::cos(angle), 7000.0 * std::sin(angle), 0.0}, 60.0));
  ASSERT_TRUE(solved.has_value()) << solved.error().to_string();
  // Chord of about 1220 km in a minute: about 20 km/s, far above escape speed at 7000 km.
  EXPECT_GT(solved->first.magnitude(), 19.0);
}

}  // namespace
