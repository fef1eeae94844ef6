// Intercept truth scenarios: the cheapest two-body intercept a screen search found, turned into
// full-force truth. The departure velocity is recovered from Lambert's problem, corrected until
// a Gauss-Jackson 8 flight of a real satellite hits the target's propagated position, flown as
// an impulsive or finite (optionally dispersed) burn, optionally followed by a rendezvous arrival
// burn; both bodies come back with cached truth arcs and a report.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "bodies/satellite/satellite.hpp"
#include "launch/ascent.hpp"
#include "launch/launch_errors.hpp"
#include "launch/launch_scenario_report.hpp"
#include "propagation/targeting/burn_dispersion.hpp"

namespace nv {

// The scenario settings. Builders store what they are given; nothing is range-checked.
struct ScenarioConfig {
  std::optional<BurnDispersion> dispersion;
  double max_time_of_flight = 21600.0;  // s from liftoff
  TimeSpan post_intercept_tail{0, 600'000'000'000};
  TimeSpan ephemeris_step{0, 60'000'000'000};
  std::uint64_t max_revs = 3;
  std::uint64_t samples_per_revolution = 16;
  double crossing_step = 30.0;  // s
  BurnExecutionMode burn_mode = BurnExecutionMode::Finite;
  InterceptEndgame endgame = InterceptEndgame::KineticHit;
  PerformancePriority priority = PerformancePriority::Balanced;
};

// What the entry points hand over: the departure state (TEME; its epoch is the departure epoch)
// and the search's intercept.
struct InterceptDeparture {
  CartesianState departure_state;
  ModifiedJulianDate launch_epoch;
  ModifiedJulianDate intercept_epoch;
  std::optional<ModifiedJulianDate> injection_epoch;
  double screened_delta_v = 0.0;  // km/s
  LaunchScenarioKind kind = LaunchScenarioKind::CoOrbital;
  // The screened arc's sense about +Z; absent: the Lambert branch nearest the screened delta-v.
  std::optional<bool> prograde;
};

struct LaunchScenario {
  Satellite interceptor;
  Satellite target;
  LaunchScenarioReport report;
};

// The interceptor of every scenario: id `id`, default integrator, 1000 kg and no drag or
// radiation-pressure area or coefficient, flying from `state`.
Satellite scenario_interceptor(const CartesianState& state, std::string id);

// The truth scenario of one departure. The target is only read (a copy carries its truth arc);
// solver trials fly scratch copies without dispersion, and only the truth burns are dispersed.
std::expected<LaunchScenario, LaunchScenarioError> generate_intercept_scenario(const InterceptDeparture& departure,
                                                                               const Satellite& target,
                                                                               const ScenarioConfig& config);

// Flies the ascent to injection, finds the cheapest co-orbital chase of the target and generates
// its truth scenario.
std::expected<LaunchScenario, LaunchScenarioError> co_orbital_intercept(
    const LaunchVehicle& vehicle, const LaunchSite& site, double launch_azimuth, const GravityTurnSteering& steering,
    const ModifiedJulianDate& launch_epoch, const Satellite& target, const ScenarioConfig& config);

// Departs from the pad at the launch epoch on the direct-ascent geometry; kinetic hit only.
std::expected<LaunchScenario, LaunchScenarioError> high_velocity_intercept(const LaunchSite& site,
                                                                           const ModifiedJulianDate& launch_epoch,
                                                                           const Satellite& target,
                                                                           const ScenarioConfig& config);

}  // namespace nv
