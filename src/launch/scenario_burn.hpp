// How the launch truth scenarios fly a burn: perturbed by the configured dispersion, then either
// as an instantaneous velocity change or as a finite burn of a built-in high-thrust engine that
// the satellite is given the first time it needs one. The engine is strong enough that a finite
// burn of a tonne-class vehicle lasts well under a second, so finite burns stay close to their
// impulsive equivalents while still drawing propellant.
#pragma once

#include <expected>
#include <optional>

#include "bodies/satellite/satellite.hpp"
#include "propagation/propagation_error.hpp"
#include "propagation/targeting/burn_dispersion.hpp"
#include "propagation/targeting/maneuver.hpp"

namespace nv {

inline constexpr const char* SCENARIO_THRUSTER_ID = "scenario-main";
inline constexpr const char* SCENARIO_TANK_ID = "scenario-propellant";
inline constexpr double SCENARIO_THRUST = 5e7;  // N
inline constexpr double SCENARIO_ISP = 450.0;   // s

// Adds the scenario engine and its tank unless the satellite already has the engine: the dry
// mass becomes max(mass, 1 kg), the tank holds 99 dry masses and the mass becomes 100 dry
// masses. Existing tanks and thrusters stay.
void configure_scenario_propulsion(Satellite& satellite);

// The seconds a finite burn of `delta_v` km/s lasts on the scenario engine from the satellite's
// current mass (dry mass plus tanks when it has tanks, else its mass).
double scenario_burn_duration(const Satellite& satellite, double delta_v);

// Flies `burn` (its direction, magnitude, nominal epoch and frame) on the satellite after
// perturbing it with the dispersion, seeded by the satellite's id. A finite burn starts at the
// (dispersed) epoch, or ends there with `finish_at_epoch`. Errors of the maneuver execution come
// back unchanged.
std::expected<ManeuverResult, PropagationError> execute_scenario_burn(Satellite& satellite, const Maneuver& burn,
                                                                      bool impulsive,
                                                                      const std::optional<BurnDispersion>& dispersion,
                                                                      bool finish_at_epoch);

// `execute_scenario_burn` for the truth flight a scenario hands out: a finite burn's states are
// its start, centre and end and as many between them as keep them at most half a second apart (128
// pieces at most), so the arc read between its states follows the flight (a burn of seconds grows
// its acceleration several-fold, which three states cannot follow).
std::expected<ManeuverResult, PropagationError> execute_truth_burn(Satellite& satellite, const Maneuver& burn,
                                                                   bool impulsive,
                                                                   const std::optional<BurnDispersion>& dispersion,
                                                                   bool finish_at_epoch);

}  // namespace nv
