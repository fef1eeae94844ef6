// Maneuver execution and trial flights at the native level, where burn planners call them: the
// skip_burn_states form (no burn states, no centre integration, the same post-burn state) and
// the commit that leaves the post-burn state as the satellite's one source.
#include <gtest/gtest.h>

#include <cmath>

#include "bodies/satellite/maneuver.hpp"
#include "point_mass_force.hpp"

namespace {

using nv::CartesianVector;
using nv::Maneuver;
using nv::ModifiedJulianDate;
using nv::ReferenceFrame;
using nv::Satellite;
using nv::TimeSpan;
using nv::TimeSystem;
using nv::TrialBurn;

// TT epochs and TEME states: no Earth-orientation table is read.
const ModifiedJulianDate T(60000, 0, TimeSystem::TT);

// Seconds count from T, the epoch of the state chaser() starts with, so at(900.0) lies 15 minutes
// into the flight.
ModifiedJulianDate at(double seconds) { return T + TimeSpan::from_seconds(seconds); }

// Each call builds a fresh satellite, so a test can burn one copy and compare it with another. The
// thruster's connection fractions 0.4 and 0.6 sum to 1.0, which a burn requires, and match the 40
// to 60 split of the tanks.
Satellite chaser() {
  Satellite s = Satellite().with_cartesian_state(
      {T, {7000.0, 0.0, 0.0}, CartesianVector{0.0, 7.5, 1.0}, std::nullopt, ReferenceFrame::TEME});
  s.id = "chaser";
  s.integrator =
      nv::SatelliteIntegrator(nv::IntegratorSettings::balanced(), [] { return std::make_unique<PointMass>(); });
  s.dry_mass = 500.0;
  s.tanks = {{"a", 40.0}, {"b", 60.0}};
  s.thrusters = {{"main", {{"a", 0.4}, {"b", 0.6}}, 400.0, 300.0}};
  return s;
}

TEST(Maneuver, SkippingBurnStatesGivesTheSamePostBurnStateAndTanks) {
  const Maneuver burn{at(900.0), {0.0, 1.0, 0.0}, ReferenceFrame::RIC, 0.01};
  Satellite full = chaser();
  Satellite quick = chaser();
  auto a = nv::execute_maneuver(full, burn, std::string("main"), false);
  auto b = nv::execute_maneuver(quick, burn, std::string("main"), true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->burn_states.size(), 3u);
  EXPECT_TRUE(b->burn_states.empty());
  // Compared exactly, without a tolerance: leaving out the burn states must not change a single
  // bit of the path to the post-burn state.
  EXPECT_EQ(a->state.position, b->state.position);
  EXPECT_EQ(a->state.velocity, b->state.velocity);
  EXPECT_EQ(a->duration, b->duration);
  EXPECT_EQ(full.tanks, quick.tanks);
  EXPECT_EQ(full.physical_properties.mass, quick.physical_properties.mass);
  // The post-burn state is the one source left.
  EXPECT_EQ(quick.cartesian_state->position, b->state.position);
  // One leftover among the three fails this, since each would still describe the orbit before the
  // burn.
  EXPECT_FALSE(quick.integration_checkpoint || quick.ephemeris || quick.tle);
}

TEST(Maneuver, TrialFlightSkippingBurnStatesKeepsResultsAligned) {
  Satellite s = chaser();
  // Listed latest first, at 1800, 600 and 300 s, so the checks below can tell input order from
  // time order. The middle burn has zero delta-v.
  const std::vector<TrialBurn> burns = {
      TrialBurn::finite(at(1800.0), {0.0, 0.002, 0.0}, "main"),
      TrialBurn::impulsive(at(600.0), {0.0, 0.0, 0.0}),
      TrialBurn::impulsive(at(300.0), {0.001, 0.0, 0.0}),
  };
  auto flight = nv::trial_flight(s, burns, at(2400.0), ReferenceFrame::TEME, true);
  ASSERT_TRUE(flight) << flight.error().to_string();
  ASSERT_EQ(flight->burn_results.size(), 3u);
  EXPECT_TRUE(flight->burn_results[0] && flight->burn_results[0]->burn_states.empty());
  // The zero burn keeps its slot but holds no result; dropping it would shift the 300 s burn to
  // index 1.
  EXPECT_FALSE(flight->burn_results[1]);
  EXPECT_TRUE(flight->burn_results[2]);
  // Only the finite burn lasts any time; the impulsive one and the empty slot both count 0.0.
  EXPECT_EQ(flight->burn_durations, (std::vector<double>{flight->burn_results[0]->duration, 0.0, 0.0}));
  EXPECT_EQ(flight->arrival_state.epoch, at(2400.0));
  // The impulsive burn at 300 s has a result but adds nothing to the fuel total.
  EXPECT_EQ(flight->fuel_consumed, flight->burn_results[0]->fuel_consumed);
}

TEST(Maneuver, AFailingBurnLeavesSourcesTanksAndMass) {
  Satellite s = chaser();
  // The fractions now sum to 0.4 + 0.5 = 0.9, far outside the 1e-6 tolerance.
  s.thrusters[0].connections[1].fraction = 0.5;
  auto refused =
      nv::execute_maneuver(s, {at(600.0), {0.0, 1.0, 0.0}, ReferenceFrame::RIC, 0.01}, std::string("main"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Maneuver is invalid because thruster main tank-connection fractions sum to 0.9, expected 1.0 within 1e-6");
  EXPECT_EQ(s.tanks, chaser().tanks);
  // Still the starting epoch, not at(600.0): the coast to the burn is not committed either.
  EXPECT_EQ(s.cartesian_state->epoch, T);
}

}  // namespace

namespace {

TEST(TrialFlightRecord, LongestBurnDurationIgnoresNaNAndIsNeverNegative) {
  nv::TrialFlight flight;
  EXPECT_EQ(flight.longest_burn_duration(), 0.0);
  // NaN comes first because a maximum seeded with the first element would keep it: every ordered
  // comparison with NaN is false.
  flight.burn_durations = {std::nan(""), 3.0, 1.0};
  EXPECT_EQ(flight.longest_burn_duration(), 3.0);
  // With no positive duration in the list, the result stays at the 0.0 an empty list gives.
  flight.burn_durations = {-2.0, std::nan("")};
  EXPECT_EQ(flight.longest_burn_duration(), 0.0);
}

}  // namespace
