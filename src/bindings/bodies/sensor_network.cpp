// `norvane.bodies.SensorNetwork`: the sensor hosts a schedule is built for.
#include "bindings/bodies/classes.hpp"
#include "bindings/bodies/sensor_network_members.hpp"
#include "bindings/core/class.hpp"
#include "bodies/sensor_network/sensor_network.hpp"

namespace nv::py {

// Returns the class builder instead of registering it here, so that the manifest can chain the
// members of the other subsystems onto the same class. From Python the hosts can only be appended
// through the two add methods. Both list attributes hand out copies, so editing a returned list or
// one of its elements does not change the network's own lists.
Class<SensorNetwork> sensor_network_record_class() {
  return Class<SensorNetwork>(R"(The sensor hosts a schedule is built for.

Fixed [`GroundStation`][norvane.bodies.GroundStation] hosts and orbiting observer
[`Satellite`][norvane.bodies.Satellite] hosts, each in insertion order. Nothing is checked on
insertion: duplicate hosts, hosts without sensors and sensors with equal ids are all kept. The
hosted sensors, ground stations first, each host's sensors in insertion order, give the pair
order of the access windows a schedule is placed in.

Attributes:
    ground_stations (list[GroundStation]): Copies of the fixed hosts, in insertion order.
    observer_satellites (list[Satellite]): Copies of the orbiting hosts, in insertion order.)")
      .init({}, [] { return SensorNetwork{}; })
      .readonly_field<&SensorNetwork::ground_stations>("ground_stations",
                                                       "Copies of the fixed hosts, in insertion order.")
      .getter(
          "observer_satellites",
          [](const SensorNetwork& n) {
            // Built by hand because each satellite has to go through clone(), which shares the
            // cached ephemeris instead of duplicating it. Every read of the attribute builds a new
            // vector, so a loop over the hosts should read it once. A network without observers
            // gives an empty list.
            std::vector<Satellite> copies;
            copies.reserve(n.observer_satellites.size());
            // Appending in stored order keeps index i of the Python list equal to the i-th
            // observer added, the order that the pair order of the access windows follows.
            for (const Satellite& s : n.observer_satellites) copies.push_back(s.clone());
            return copies;
          },
          "Copies of the orbiting hosts (sharing their cached ephemerides), in insertion order.")
      .method(
          "add_ground_station", {"ground_station"},
          [](SensorNetwork& n, GroundStation station) { n.add_ground_station(std::move(station)); },
          R"(Add a fixed host, appended after the others.

Args:
    ground_station (GroundStation): The station; the network keeps a copy.)")
      .method(
          "add_observer_satellite", {"observer_satellite"},
          [](SensorNetwork& n, const Satellite& satellite) { n.add_observer_satellite(satellite); },
          R"(Add an orbiting host, appended after the others.

Args:
    observer_satellite (Satellite): The satellite; the network keeps a copy sharing its cached
        ephemeris.)");
}

}  // namespace nv::py
