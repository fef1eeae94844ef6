// The propulsion a satellite carries: propellant tanks and the thrusters that draw on them. Plain
// data for now; burn planning adds its behaviour here without changing the satellite's layout.
#pragma once

#include <string>
#include <vector>

namespace nv {

struct Tank {
  std::string id;
  double mass = 0.0;  // kg of propellant

  friend bool operator==(const Tank&, const Tank&) = default;
};

// The share of a thruster's propellant flow drawn from one tank.
struct TankConnection {
  std::string tank_id;
  double fraction = 0.0;

  friend bool operator==(const TankConnection&, const TankConnection&) = default;
};

struct Thruster {
  std::string id;
  std::vector<TankConnection> connections;
  double thrust = 0.0;  // N
  double isp = 0.0;     // s

  friend bool operator==(const Thruster&, const Thruster&) = default;
};

}  // namespace nv
