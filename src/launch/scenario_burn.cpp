#include "launch/scenario_burn.hpp"

#include <algorithm>
#include <cmath>

#include "bodies/satellite/maneuver.hpp"

namespace nv {

void configure_scenario_propulsion(Satellite& satellite) {
  const bool present = std::any_of(satellite.thrusters.begin(), satellite.thrusters.end(),
                                   [](const Thruster& t) { return t.id == SCENARIO_THRUSTER_ID; });
  if (present) return;
  const double dry = std::max(satellite.physical_properties.mass, 1.0);
  satellite.dry_mass = dry;
  satellite.tanks.push_back(Tank{SCENARIO_TANK_ID, 99.0 * dry});
  satellite.physical_properties.mass = 100.0 * dry;
  satellite.thrusters.push_back(
      Thruster{SCENARIO_THRUSTER_ID, {TankConnection{SCENARIO_TANK_ID, 1.0}}, SCENARIO_THRUST, SCENARIO_ISP});
}

double scenario_burn_duration(const Satellite& satellite, double delta_v) {
  const double mass = satellite.wet_mass();
  return mass * (1.0 - std::exp(-delta_v / (SCENARIO_ISP * STANDARD_GRAVITY_KM_S2))) /
         (SCENARIO_THRUST / (SCENARIO_ISP * STANDARD_GRAVITY));
}

std::expected<ManeuverResult, PropagationError> execute_scenario_burn(Satellite& satellite, const Maneuver& burn,
                                                                      bool impulsive,
                                                                      const std::optional<BurnDispersion>& dispersion,
                                                                      bool finish_at_epoch) {
  Maneuver flown = BurnDispersion::apply(burn, satellite.id, dispersion);
  if (impulsive) return execute_maneuver(satellite, flown, std::nullopt, false);
  configure_scenario_propulsion(satellite);
  const double duration = scenario_burn_duration(satellite, flown.magnitude);
  const TimeSpan half = TimeSpan::from_seconds(duration / 2.0);
  flown.epoch = finish_at_epoch ? flown.epoch - half : flown.epoch + half;
  return execute_maneuver(satellite, flown, std::string(SCENARIO_THRUSTER_ID), false);
}

}  // namespace nv
