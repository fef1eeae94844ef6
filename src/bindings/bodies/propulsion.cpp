// `norvane.bodies.Tank`, `TankConnection`, `Thruster` and `ManeuverLimits`, and the propulsion
// members of `Satellite`: its tanks, thrusters and limits, their copy builders and appenders.
#include <fmt/format.h>

#include "bindings/bodies/classes.hpp"
#include "bindings/bodies/satellite_members.hpp"
#include "bindings/core/class.hpp"
#include "core/format.hpp"
#include "propagation/targeting/propulsion_checks.hpp"

// Construction goes through make_tank, which is where a negative or non-finite mass is refused;
// filling the struct directly would skip that. Both fields are read-only in Python, so a mass
// accepted once cannot be replaced from there.
NV_PY_CLASS(nv::Tank, "Tank", "bodies") {
  // No equality is registered, so tanks compare by identity. As a satellite hands out copies, two
  // reads of its tanks give objects that are unequal even with the same contents; match them by
  // id.
  return Class<Tank>(R"(A propellant tank.

Thruster connections name the tank by its id; finite burns draw its propellant down. Tanks
compare and hash by identity.

Raises:
    ValueError: When the mass is negative or not finite.

Attributes:
    id (str): Identifier the connections refer to.
    mass (float): Current propellant mass [kg].)")
      .init({"id", "mass"}, [](std::string id, double mass) { return make_tank(std::move(id), mass); })
      .readonly_field<&Tank::id>("id", "Identifier the connections refer to.")
      .readonly_field<&Tank::mass>("mass", "Current propellant mass [kg].")
      .repr([](const Tank& t) { return fmt::format("Tank(id='{}', mass={})", t.id, format_display(t.mass)); });
}

// A connection refers to its tank by name, not by pointer, so tanks and thrusters can be added in
// either order, and nothing here looks the name up. Shares of 0.7 and 0.3 split a flow of 0.1 kg/s
// into 0.07 and 0.03 kg/s.
NV_PY_CLASS(nv::TankConnection, "TankConnection", "bodies") {
  return Class<TankConnection>(R"(The share of a thruster's propellant flow drawn from one tank.

The shares of one thruster are meant to sum to 1; neither this record nor the thruster checks
it (a finite burn refuses a thruster whose shares do not). Connections compare and hash by
identity.

Attributes:
    tank_id (str): The id of the tank drawn from.
    fraction (float): Share of the thruster's mass flow taken from that tank.)")
      .init({"tank_id", "fraction"},
            [](std::string tank_id, double fraction) {
              // Built as a plain aggregate, without a factory function, because any fraction is
              // accepted at this point. The values follow the declaration order of the members.
              return TankConnection{std::move(tank_id), fraction};
            })
      .readonly_field<&TankConnection::tank_id>("tank_id", "The id of the tank drawn from.")
      .readonly_field<&TankConnection::fraction>("fraction", "Share of the thruster's mass flow taken from that tank.")
      .repr([](const TankConnection& c) {
        return fmt::format("TankConnection(tank_id='{}', fraction={})", c.tank_id, format_display(c.fraction));
      });
}

// The rates rest on thrust in newtons and specific impulse in seconds. For 400 N and 300 s the
// flow is 400 / 2941.995, about 0.136 kg/s, and the exhaust velocity 2.941995 km/s; at 1000 kg the
// acceleration is 0.0004 km/s^2, the factor 1000 turning metres into kilometres. A mass of zero
// with positive thrust gives infinity, not an exception.
NV_PY_CLASS(nv::Thruster, "Thruster", "bodies") {
  // The specific impulse is checked in make_thruster because it is the divisor of the mass flow.
  // The connections property returns copies, so a connection is added by keeping the result of
  // with_connection, one call for each tank.
  return Class<Thruster>(R"(A thruster of fixed thrust and specific impulse.

It starts without tank connections; ``with_connection`` returns a copy with one more. The
thrust is stored as given and the rates follow IEEE arithmetic. Thrusters compare and hash by
identity.

Attributes:
    id (str): Identifier burns name the thruster by.
    thrust (float): Thrust force [N].
    isp (float): Specific impulse [s].
    connections (list[TankConnection]): The tanks it draws from, in the order added.

Raises:
    ValueError: When the specific impulse is not finite and positive.)")
      .init({"id", "thrust", "isp"},
            [](std::string id, double thrust, double isp) { return make_thruster(std::move(id), thrust, isp); })
      .readonly_field<&Thruster::id>("id", "Identifier burns name the thruster by.")
      .readonly_field<&Thruster::thrust>("thrust", "Thrust force [N].")
      .readonly_field<&Thruster::isp>("isp", "Specific impulse [s].")
      .readonly_field<&Thruster::connections>("connections", "Copies of the tank connections, in the order added.")
      .method<&Thruster::with_connection>("with_connection", {"connection"}, R"(Copy with one more tank connection.

Args:
    connection (TankConnection): The connection to append; a copy is kept.

Returns:
    Thruster: The copy; this thruster is unchanged.)")
      .method<&Thruster::mass_flow_rate>("mass_flow_rate", {}, R"(Propellant flow at full thrust.

thrust / (isp * 9.80665).

Returns:
    float: The mass flow rate [kg/s].)")
      .method<&Thruster::exhaust_velocity>("exhaust_velocity", {}, R"(Effective exhaust velocity.

isp * 0.00980665.

Returns:
    float: The exhaust velocity [km/s].)")
      .method<&Thruster::acceleration>("acceleration", {"mass"}, R"(Thrust acceleration of a vehicle.

thrust / (mass * 1000).

Args:
    mass (float): Total vehicle mass [kg].

Returns:
    float: The acceleration [km/s^2].)")
      .repr([](const Thruster& t) {
        // Only the number of connections is printed, not their contents, which keeps the text
        // short for a thruster fed by many tanks.
        return fmt::format("Thruster(id='{}', thrust={}, isp={}, connections={})", t.id, format_display(t.thrust),
                           format_display(t.isp), t.connections.size());
      });
}

// Equality and hash are registered together because Python requires equal objects to have equal
// hashes; a limit added later has to enter both. This is the one class in this group that compares
// by value.
NV_PY_CLASS(nv::ManeuverLimits, "ManeuverLimits", "bodies") {
  // Infinity switches off the two maxima, but the spacing is a minimum, so its loosest value is 0.
  // After a burn that ends at 100 s, a spacing of 30 s allows the next one from 130 s, and a
  // spacing of 0 from 100 s.
  return Class<ManeuverLimits>(R"(The propulsion budgets a maneuver plan is judged against.

A total delta-v budget is not one of them: it follows from the tank masses through the rocket
equation. Values are stored as given. Limits compare by value (a NaN limit makes them unequal
to themselves) and hash over the three limits.

Attributes:
    max_delta_v_per_burn (float): Largest single impulse; infinity declares no limit [km/s].
    max_burn_duration (float): Longest single burn; infinity declares no limit [s].
    minimum_burn_spacing (float): Shortest gap from the end of one burn to the start of the
        next; 0 declares no limit and still forbids overlapping burns [s].)")
      .init({"max_delta_v_per_burn", "max_burn_duration", "minimum_burn_spacing"},
            [](double delta_v, double duration, double spacing) {
              // All three values are doubles, so this order must match the declaration order of
              // the struct; a swap would compile and exchange the limits unnoticed.
              return ManeuverLimits{delta_v, duration, spacing};
            })
      .classmethod<&ManeuverLimits::unlimited>("unlimited", {}, R"(Limits that declare nothing.

Returns:
    ManeuverLimits: Infinite per-burn delta-v and duration, zero spacing.)")
      .method<&ManeuverLimits::with_max_delta_v_per_burn>("with_max_delta_v_per_burn", {"max_delta_v_per_burn"},
                                                          R"(Copy with another per-burn delta-v limit.

Args:
    max_delta_v_per_burn (float): The limit [km/s].

Returns:
    ManeuverLimits: The copy; these limits are unchanged.)")
      .method<&ManeuverLimits::with_max_burn_duration>("with_max_burn_duration", {"max_burn_duration"},
                                                       R"(Copy with another burn-duration limit.

Args:
    max_burn_duration (float): The limit [s].

Returns:
    ManeuverLimits: The copy; these limits are unchanged.)")
      .method<&ManeuverLimits::with_minimum_burn_spacing>("with_minimum_burn_spacing", {"minimum_burn_spacing"},
                                                          R"(Copy with another minimum burn spacing.

Args:
    minimum_burn_spacing (float): The spacing [s].

Returns:
    ManeuverLimits: The copy; these limits are unchanged.)")
      .readonly_field<&ManeuverLimits::max_delta_v_per_burn>("max_delta_v_per_burn", "Largest single impulse [km/s].")
      .readonly_field<&ManeuverLimits::max_burn_duration>("max_burn_duration", "Longest single burn [s].")
      .readonly_field<&ManeuverLimits::minimum_burn_spacing>("minimum_burn_spacing",
                                                             "Shortest gap between consecutive burns [s].")
      .repr([](const ManeuverLimits& l) {
        // The placeholders are filled by position, so the arguments have to keep the order of the
        // names in the text.
        return fmt::format("ManeuverLimits(max_delta_v_per_burn={}, max_burn_duration={}, minimum_burn_spacing={})",
                           format_display(l.max_delta_v_per_burn), format_display(l.max_burn_duration),
                           format_display(l.minimum_burn_spacing));
      })
      .record_equality()
      .hash<&ManeuverLimits::hash>();
}

namespace nv::py {

// Adds to the description it is given and returns the same one, so calls of this kind can be
// chained. The with_ members work on a const satellite and return a changed copy, while add_tank
// and add_thruster change the satellite in place.
Class<Satellite>& add_satellite_propulsion_members(Class<Satellite>& c) {
  // The lists read from Python are copies, so appending to them does not reach the satellite. The
  // limits are a single optional value, which with_maneuver_limits replaces instead of extending.
  return c.readonly_field<&Satellite::tanks>("tanks", "Copies of the propellant tanks, in the order added.")
      .readonly_field<&Satellite::thrusters>("thrusters", "Copies of the thrusters, in the order added.")
      .readonly_field<&Satellite::maneuver_limits>("maneuver_limits", "A copy of the maneuver limits, or None.")
      .method(
          "with_tank", {"tank"},
          [](const Satellite& s, Tank tank) {
            // The source satellite is const, so the change has to be made on a clone.
            Satellite copy = s.clone();
            // The tank is already this function's own value, so it is moved. It goes to the end
            // whatever its id, and a repeated id is not looked for here.
            copy.tanks.push_back(std::move(tank));
            // Returning the local object by name lets it be moved or built in place, so no second
            // clone is needed.
            return copy;
          },
          R"(Copy carrying one more propellant tank.

Args:
    tank (Tank): The tank to append; a copy is kept.

Returns:
    Satellite: The copy; this satellite is unchanged.)")
      .method(
          "with_thruster", {"thruster"},
          [](const Satellite& s, Thruster thruster) {
            // Cloning first keeps the promise that the original is unchanged: from a satellite
            // with one thruster the copy ends up with two and the original still has one.
            Satellite copy = s.clone();
            // Appending at the end preserves the order that the thrusters property documents.
            copy.thrusters.push_back(std::move(thruster));
            return copy;
          },
          R"(Copy carrying one more thruster.

Args:
    thruster (Thruster): The thruster to append; a copy is kept.

Returns:
    Satellite: The copy; this satellite is unchanged.)")
      .with_field<&Satellite::maneuver_limits, const ManeuverLimits&>("with_maneuver_limits", "maneuver_limits",
                                                                      R"(Copy carrying maneuver limits.

Args:
    maneuver_limits (ManeuverLimits): The limits; a copy is kept.

Returns:
    Satellite: The copy; this satellite is unchanged.)")
      .method(
          "add_tank", {"tank"}, [](Satellite& s, Tank tank) { s.tanks.push_back(std::move(tank)); },
          R"(Carry one more propellant tank, appended after the others.

Args:
    tank (Tank): The tank; the satellite keeps a copy.)")
      .method(
          "add_thruster", {"thruster"},
          [](Satellite& s, Thruster thruster) { s.thrusters.push_back(std::move(thruster)); },
          R"(Carry one more thruster, appended after the others.

Args:
    thruster (Thruster): The thruster; the satellite keeps a copy.)");
}

}  // namespace nv::py
