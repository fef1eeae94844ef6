// The propulsion a satellite carries: propellant tanks, the thrusters that draw on them and the
// share each tank feeds. Plain values: nothing here validates its inputs (negative masses,
// fractions that do not sum to one and zero specific impulses are stored as given), and the
// rates follow IEEE arithmetic for such values.
#pragma once

#include <string>
#include <vector>

#include "propagation/integrator/finite_burn.hpp"

namespace nv {

// Standard gravity in km/s², the unit the exhaust velocity meets delta-v in.
inline constexpr double STANDARD_GRAVITY_KM_S2 = 0.00980665;

struct Tank {
  std::string id;
  double mass = 0.0;  // kg of propellant

  friend bool operator==(const Tank&, const Tank&) = default;
};

// The share of a thruster's propellant flow drawn from one tank; a thruster's shares are meant
// to sum to one.
struct TankConnection {
  std::string tank_id;
  double fraction = 0.0;

  friend bool operator==(const TankConnection&, const TankConnection&) = default;
};

struct Thruster {
  std::string id;
  std::vector<TankConnection> connections;  // in the order added
  double thrust = 0.0;                      // N
  double isp = 0.0;                         // s

  // thrust / (isp · g0) [kg/s].
  double mass_flow_rate() const { return thrust / (isp * STANDARD_GRAVITY); }
  // isp · g0 [km/s].
  double exhaust_velocity() const { return isp * STANDARD_GRAVITY_KM_S2; }
  // thrust / mass for a vehicle of `mass` kg [km/s²].
  double acceleration(double mass) const { return thrust / (mass * 1000.0); }
  // A copy with `connection` appended.
  Thruster with_connection(TankConnection connection) const;

  friend bool operator==(const Thruster&, const Thruster&) = default;
};

}  // namespace nv
