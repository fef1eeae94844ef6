// Scenario burns: the seeded dispersion of one burn, the scenario engine a satellite is given for
// its first finite burn, and the epochs a finite burn starts or ends at. Point-mass gravity and
// TT epochs, so no reference data is read.
#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "bodies/satellite/maneuver.hpp"
#include "launch/scenario_burn.hpp"
#include "point_mass_force.hpp"

namespace nv {
namespace {

const ModifiedJulianDate T(60000, 43'200'000'000'000, TimeSystem::TT);

Satellite vehicle(double mass) {
  Satellite s = Satellite().with_cartesian_state(
      {T, {7000.0, 0.0, 0.0}, CartesianVector{0.0, 7.5, 1.0}, std::nullopt, ReferenceFrame::TEME});
  s.id = "interceptor";
  s.physical_properties.mass = mass;
  s.integrator = SatelliteIntegrator(IntegratorSettings::balanced(), [] { return std::make_unique<PointMass>(); });
  return s;
}

TEST(BurnDispersion, ZeroSigmasOrNoneLeaveTheBurnBitForBit) {
  const Maneuver burn{T, {0.0, 3.0, 4.0}, ReferenceFrame::RIC, 0.25};
  for (const std::optional<BurnDispersion>& d :
       {std::optional<BurnDispersion>{}, std::optional{BurnDispersion{0.0, 0.0, -0.0, 7}}}) {
    const Maneuver out = BurnDispersion::apply(burn, "a", d);
    EXPECT_EQ(out.direction, burn.direction);  // not normalised
    EXPECT_EQ(out.magnitude, burn.magnitude);
    EXPECT_EQ(out.epoch, burn.epoch);
    EXPECT_EQ(out.reference_frame, burn.reference_frame);
  }
}

TEST(BurnDispersion, DrawsDependOnSeedIdAndEpochOnly) {
  const Maneuver burn{T, {0.0, 3.0, 4.0}, ReferenceFrame::TEME, 0.25};
  const BurnDispersion d{0.01, 0.02, 0.5, 42};
  const Maneuver base = BurnDispersion::apply(burn, "a", d);
  const Maneuver again = BurnDispersion::apply(burn, "a", d);
  EXPECT_EQ(base.direction, again.direction);
  EXPECT_EQ(base.magnitude, again.magnitude);
  EXPECT_EQ(base.epoch, again.epoch);
  EXPECT_NEAR(base.direction.magnitude(), 1.0, 1e-15);
  Maneuver later = burn;
  later.epoch = T + TimeSpan{0, 1};
  BurnDispersion reseeded = d;
  reseeded.seed = 43;
  const Maneuver changed[] = {BurnDispersion::apply(burn, "b", d), BurnDispersion::apply(later, "a", d),
                              BurnDispersion::apply(burn, "a", reseeded)};
  for (const Maneuver& m : changed) {
    EXPECT_NE(m.magnitude, base.magnitude);
    EXPECT_NE(m.direction, base.direction);
    EXPECT_NE(m.epoch - (m.epoch == later.epoch ? later.epoch : burn.epoch), base.epoch - burn.epoch);
  }
}

TEST(BurnDispersion, MagnitudeNeverReversesAndDirectionStaysUnitAlongX) {
  const Maneuver burn{T, {2.0, 0.0, 0.0}, ReferenceFrame::TEME, 0.3};
  int floored = 0;
  for (std::uint64_t seed = 0; seed < 16; ++seed) {
    const Maneuver out = BurnDispersion::apply(burn, "x", BurnDispersion{1e6, 0.1, 0.0, seed});
    EXPECT_GT(out.magnitude, 0.0);
    if (out.magnitude == 1e-12 * 0.3) ++floored;
    // Along x the y axis is the reference: the direction stays a unit vector near +x.
    EXPECT_NEAR(out.direction.magnitude(), 1.0, 1e-15);
    EXPECT_GT(out.direction.x, 0.9);
    EXPECT_EQ(out.epoch, T);
  }
  EXPECT_GT(floored, 0);
}

TEST(ScenarioPropulsion, AddedOnceWithAOneKilogramFloor) {
  Satellite s = vehicle(0.0);
  configure_scenario_propulsion(s);
  configure_scenario_propulsion(s);
  ASSERT_EQ(s.tanks.size(), 1u);
  ASSERT_EQ(s.thrusters.size(), 1u);
  EXPECT_EQ(s.dry_mass, 1.0);
  EXPECT_EQ(s.tanks[0].mass, 99.0);
  EXPECT_EQ(s.physical_properties.mass, 100.0);
  EXPECT_EQ(s.thrusters[0].thrust, 5e7);
  EXPECT_EQ(s.thrusters[0].isp, 450.0);
}

// A departure burn starts at its nominal epoch and an arrival burn ends there; the duration and
// the propellant follow the rocket equation at the 100-tonne scenario mass.
TEST(ScenarioBurn, FiniteBurnsStartOrEndAtTheNominalEpoch) {
  const double dv = 0.8;
  const double m0 = 100.0 * 1000.0;
  const double ve = 450.0 * 0.00980665;
  const double expected_duration = m0 * (1.0 - std::exp(-dv / ve)) / (5e7 / (450.0 * 9.80665));
  const double expected_propellant = m0 * (1.0 - std::exp(-dv / ve));
  const ModifiedJulianDate nominal = T + TimeSpan::from_seconds(600.0);
  for (bool finish : {false, true}) {
    Satellite s = vehicle(1000.0);
    auto result = execute_scenario_burn(s, Maneuver{nominal, {0.0, 1.0, 0.0}, ReferenceFrame::TEME, dv}, false,
                                        std::nullopt, finish);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_NEAR(result->duration, expected_duration, 1e-12 * expected_duration);
    EXPECT_NEAR(result->fuel_consumed, expected_propellant, 1e-12 * expected_propellant);
    ASSERT_FALSE(result->burn_states.empty());
    const ModifiedJulianDate edge = finish ? result->burn_states.back().epoch : result->burn_states.front().epoch;
    EXPECT_LE(std::abs((edge - nominal).in_seconds()), 1e-9) << (finish ? "arrival" : "departure");
    EXPECT_NEAR(s.tanks[0].mass, 99.0 * 1000.0 - expected_propellant, 1e-6);
  }
}

// A truth burn is the same flight as the scenario burn, handed out with states at most half a
// second apart (its start, centre and end among them), each on the burn's own flight.
TEST(ScenarioBurn, TruthBurnsKeepTheirFlightWithStatesAlongIt) {
  const ModifiedJulianDate nominal = T + TimeSpan::from_seconds(600.0);
  for (const double dv : {0.2, 6.0}) {
    Satellite plain = vehicle(1000.0);
    Satellite truth = vehicle(1000.0);
    const Maneuver burn{nominal, {0.0, 1.0, 0.2}, ReferenceFrame::TEME, dv};
    auto a = execute_scenario_burn(plain, burn, false, std::nullopt, false);
    auto b = execute_truth_burn(truth, burn, false, std::nullopt, false);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->burn_states.size(), 3u);
    EXPECT_EQ(b->state.position, a->state.position);
    EXPECT_EQ(b->duration, a->duration);
    EXPECT_EQ(b->fuel_consumed, a->fuel_consumed);
    EXPECT_EQ(truth.tanks[0].mass, plain.tanks[0].mass);
    const auto& states = b->burn_states;
    const std::size_t expected = a->duration <= 1.0 ? 3u : 2 * static_cast<std::size_t>(std::ceil(a->duration)) + 1;
    ASSERT_EQ(states.size(), expected) << a->duration;
    EXPECT_EQ(states.front().epoch, a->burn_states[0].epoch);
    EXPECT_EQ(states[states.size() / 2].position, a->burn_states[1].position);
    EXPECT_EQ(states.back().position, a->burn_states[2].position);
    for (std::size_t k = 1; k < states.size(); ++k) {
      const double step = (states[k].epoch - states[k - 1].epoch).in_seconds();
      EXPECT_GT(step, 0.0);
      EXPECT_LE(step, 0.5 + 1e-9);
      // The same burn cut at that state's epoch ends there.
      Satellite cut = vehicle(1000.0);
      configure_scenario_propulsion(cut);
      const double seconds = (states[k].epoch - states[0].epoch).in_seconds();
      const double mass = cut.wet_mass();
      const double ve = 450.0 * 0.00980665;
      const Maneuver part{states[0].epoch + TimeSpan::from_seconds(seconds / 2.0),
                          {0.0, 1.0, 0.2},
                          ReferenceFrame::TEME,
                          -ve * std::log1p(-seconds * (5e7 / (450.0 * 9.80665)) / mass)};
      auto flown = execute_maneuver(cut, part, std::string(SCENARIO_THRUSTER_ID), true);
      ASSERT_TRUE(flown);
      EXPECT_LT((flown->state.position - states[k].position).magnitude(), 1e-6) << k;
    }
  }
}

// A burn of minutes (a heavy vehicle) is cut in 128 even pieces, not one every half second.
TEST(ScenarioBurn, TruthBurnsOfMinutesKeepABoundedNumberOfStates) {
  Satellite plain = vehicle(100'000.0);
  Satellite truth = vehicle(100'000.0);
  const Maneuver burn{T + TimeSpan::from_seconds(600.0), {0.0, 1.0, 0.2}, ReferenceFrame::TEME, 0.5};
  auto a = execute_scenario_burn(plain, burn, false, std::nullopt, false);
  auto b = execute_truth_burn(truth, burn, false, std::nullopt, false);
  ASSERT_TRUE(a && b);
  ASSERT_GT(a->duration, 64.0);
  EXPECT_EQ(b->state.position, a->state.position);
  ASSERT_EQ(b->burn_states.size(), 129u);
  EXPECT_NEAR((b->burn_states[1].epoch - b->burn_states[0].epoch).in_seconds(), a->duration / 128.0, 1e-6);
  EXPECT_EQ(b->burn_states[64].position, a->burn_states[1].position);
}

TEST(ScenarioBurn, ImpulsiveBurnAddsNoEngine) {
  Satellite s = vehicle(1000.0);
  auto result =
      execute_scenario_burn(s, Maneuver{T + TimeSpan::from_seconds(60.0), {0.0, 0.0, 1.0}, ReferenceFrame::TEME, 0.1},
                            true, std::nullopt, false);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->duration, 0.0);
  EXPECT_EQ(result->fuel_consumed, 0.0);
  EXPECT_TRUE(s.thrusters.empty());
}

}  // namespace
}  // namespace nv
