#include "launch/scenario_burn.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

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

namespace {

// The longest stretch of a truth burn's arc between two of its states [s]. The engine's
// acceleration grows several-fold as its propellant burns, so a burn of seconds read between the
// maneuver's own start, centre and end states strays tens of metres from its flight, and a
// departure leaving its pad nearly level seems to sink centimetres into the ground in its first
// second; read between states half a second apart it follows the flight to millimetres.
constexpr double TRUTH_BURN_STATE_SPACING = 0.5;
// At most this many pieces, whatever the burn's length (a heavy vehicle's burn may last minutes):
// the pieces are spread wider then, and the work stays bounded.
constexpr double TRUTH_BURN_MAX_HALVES = 64.0;

// `flown`'s finite-burn states (start, centre, end), with states between them every
// TRUTH_BURN_STATE_SPACING at most (in 2 TRUTH_BURN_MAX_HALVES pieces at most). They are flown on
// a copy of the satellite as it was before the burn (`before`) by the same burn in pieces, each
// going on from where the last ended with what propellant is left, so the work is one more flight
// of the burn.
std::expected<void, PropagationError> fill_burn_states(const Satellite& before, const Maneuver& flown,
                                                       ManeuverResult& result) {
  if (result.burn_states.size() != 3) return {};
  const auto halves = std::min(std::ceil(result.duration / (2.0 * TRUTH_BURN_STATE_SPACING)), TRUTH_BURN_MAX_HALVES);
  if (!(halves > 1.0)) return {};
  const auto thruster = std::find_if(before.thrusters.begin(), before.thrusters.end(),
                                     [](const Thruster& t) { return t.id == SCENARIO_THRUSTER_ID; });
  if (thruster == before.thrusters.end()) return {};
  const std::size_t pieces = 2 * static_cast<std::size_t>(halves);
  const double exhaust = thruster->exhaust_velocity();
  const double flow = thruster->mass_flow_rate();
  const double piece = result.duration / static_cast<double>(pieces);
  Satellite copy = before.clone();
  ModifiedJulianDate at = result.burn_states[0].epoch;
  std::vector<CartesianState> states{result.burn_states[0]};
  states.reserve(pieces + 1);
  for (std::size_t k = 1; k < pieces; ++k) {
    // The magnitude whose burn lasts one piece at the mass left, centred (as the maneuver centres
    // it) so that it starts where the last piece ended.
    const double mass = copy.wet_mass();
    Maneuver part = flown;
    part.magnitude = -exhaust * std::log1p(-flow * piece / mass);
    const double duration = (mass - mass * std::exp(-part.magnitude / exhaust)) / flow;
    part.epoch = at + TimeSpan::from_seconds(duration * 0.5);
    auto cut = execute_maneuver(copy, part, std::string(SCENARIO_THRUSTER_ID), true);
    if (!cut) return std::unexpected(std::move(cut.error()));
    at = cut->state.epoch;
    cut->state.acceleration.reset();
    states.push_back(2 * k == pieces ? result.burn_states[1] : std::move(cut->state));
  }
  states.push_back(std::move(result.burn_states[2]));
  result.burn_states = std::move(states);
  return {};
}

std::expected<ManeuverResult, PropagationError> fly_scenario_burn(Satellite& satellite, const Maneuver& burn,
                                                                  bool impulsive,
                                                                  const std::optional<BurnDispersion>& dispersion,
                                                                  bool finish_at_epoch, bool truth) {
  Maneuver flown = BurnDispersion::apply(burn, satellite.id, dispersion);
  if (impulsive) return execute_maneuver(satellite, flown, std::nullopt, false);
  configure_scenario_propulsion(satellite);
  const double duration = scenario_burn_duration(satellite, flown.magnitude);
  const TimeSpan half = TimeSpan::from_seconds(duration / 2.0);
  flown.epoch = finish_at_epoch ? flown.epoch - half : flown.epoch + half;
  std::optional<Satellite> before;
  if (truth) before = satellite.clone();
  auto result = execute_maneuver(satellite, flown, std::string(SCENARIO_THRUSTER_ID), false);
  if (result && before) {
    if (auto filled = fill_burn_states(*before, flown, *result); !filled) return std::unexpected(filled.error());
  }
  return result;
}

}  // namespace

std::expected<ManeuverResult, PropagationError> execute_scenario_burn(Satellite& satellite, const Maneuver& burn,
                                                                      bool impulsive,
                                                                      const std::optional<BurnDispersion>& dispersion,
                                                                      bool finish_at_epoch) {
  return fly_scenario_burn(satellite, burn, impulsive, dispersion, finish_at_epoch, false);
}

std::expected<ManeuverResult, PropagationError> execute_truth_burn(Satellite& satellite, const Maneuver& burn,
                                                                   bool impulsive,
                                                                   const std::optional<BurnDispersion>& dispersion,
                                                                   bool finish_at_epoch) {
  return fly_scenario_burn(satellite, burn, impulsive, dispersion, finish_at_epoch, true);
}

}  // namespace nv
