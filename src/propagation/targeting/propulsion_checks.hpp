// The checks propulsion inputs pass before a satellite carries or flies them. `make_tank` and
// `make_thruster` build the records from outside input and refuse a propellant mass that is
// negative or not finite (a burn would clamp it to zero and the vehicle would gain mass) and a
// specific impulse that is not finite and positive (a negative one runs the rocket equation
// backwards and refills the tanks). Shares and thrust are stored as given: the burn that reads
// them refuses what it cannot fly.
#pragma once

#include <expected>
#include <string>

#include "core/error.hpp"
#include "propagation/targeting/propulsion.hpp"

namespace nv {

// The largest velocity change a maneuver or a separation may impart [km/s]. Several times any
// mission budget and any escape speed near the Earth: a larger value is a mistyped unit, and
// one near the float limit would carry an overflowing velocity into every later state.
inline constexpr double MAX_MANEUVER_DELTA_V = 100.0;

// "tank propellant mass {} kg is not finite and non-negative" (invalid argument).
std::expected<void, Error> check_tank_mass(double mass);
// "thruster specific impulse {} s is not finite and strictly positive" (invalid argument).
std::expected<void, Error> check_specific_impulse(double isp);

std::expected<Tank, Error> make_tank(std::string id, double mass);
// A thruster without connections.
std::expected<Thruster, Error> make_thruster(std::string id, double thrust, double isp);

}  // namespace nv
