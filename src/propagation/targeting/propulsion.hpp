// The propulsion a satellite carries: propellant tanks, the thrusters that draw on them and the
// share each tank feeds. Built from outside input through `Tank::make` and `Thruster::make`,
// which refuse a propellant mass that is negative or not finite (a burn would clamp it to zero
// and the vehicle would gain mass) and a specific impulse that is not finite and positive (a
// negative one runs the rocket equation backwards and refills the tanks). Shares and thrust are
// stored as given: the burn that reads them refuses what it cannot fly. The rates follow IEEE
// arithmetic.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "propagation/integrator/finite_burn.hpp"

namespace nv {

// Standard gravity in km/s², the unit the exhaust velocity meets delta-v in.
inline constexpr double STANDARD_GRAVITY_KM_S2 = 0.00980665;

struct Tank {
  std::string id;
  double mass = 0.0;  // kg of propellant

  // "tank propellant mass {} kg is not finite and non-negative" (invalid argument).
  static std::expected<Tank, Error> make(std::string id, double mass);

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

  // "thruster specific impulse {} s is not finite and strictly positive" (invalid argument).
  static std::expected<Thruster, Error> make(std::string id, double thrust, double isp);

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

// The refusals of `Tank::make` and `Thruster::make`, for records that reach a burn by another way.
std::expected<void, Error> check_tank_mass(double mass);
std::expected<void, Error> check_specific_impulse(double isp);

}  // namespace nv
