// `norvane.bodies.GroundStation`: a fixed site hosting sensors (its observation simulations are
// bound with the estimation bindings).
#include "bindings/bodies/classes.hpp"
#include "bindings/bodies/ground_station_members.hpp"
#include "bindings/core/class.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/elements/geometry.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {

// Describes the part of the class that belongs to the record itself and returns it by value, so
// that further members can be added before the Python class is made. The site is fixed at
// construction: the position and its three coordinates are exposed read-only, and add_sensor is
// the one member here that changes a station.
Class<GroundStation> ground_station_record_class() {
  // Latitude, longitude and altitude are read through the position member instead of being stored
  // again, so they cannot disagree with it. The sensors property hands out copies, so appending to
  // the returned list leaves the station as it was; a sensor has to go through add_sensor. The
  // constructor and add_sensor take their argument by value and move it on, which saves a second
  // copy.
  return Class<GroundStation>(R"(A fixed terrestrial site that hosts sensors.

The site is at rest in the Earth-fixed frame: every hosted sensor observes from its WGS-84
position. A station starts without sensors and grows through
[`add_sensor`][norvane.bodies.GroundStation.add_sensor]; sensor ids are not checked for
uniqueness, and a lookup by id takes the first in insertion order.

Attributes:
    latitude (float): Geodetic latitude of the site [rad].
    longitude (float): Longitude of the site [rad].
    altitude (float): Height above the WGS-84 ellipsoid [km].
    position (GeodeticPosition): A copy of the site.
    sensors (list[Sensor]): Copies of the hosted sensors, in insertion order.)")
      .init({"position"}, [](GeodeticPosition position) { return GroundStation(std::move(position)); })
      .readonly_field<&GroundStation::position, &GeodeticPosition::latitude>("latitude",
                                                                             "Geodetic latitude of the site [rad].")
      .readonly_field<&GroundStation::position, &GeodeticPosition::longitude>("longitude",
                                                                              "Longitude of the site [rad].")
      .readonly_field<&GroundStation::position, &GeodeticPosition::altitude>("altitude",
                                                                             "Height above the WGS-84 ellipsoid [km].")
      .readonly_field<&GroundStation::position>("position", "A copy of the site.")
      .readonly_field<&GroundStation::sensors>("sensors", "Copies of the hosted sensors, in insertion order.")
      .method(
          "add_sensor", {"sensor"}, [](GroundStation& s, Sensor sensor) { s.add_sensor(std::move(sensor)); },
          R"(Host one more sensor, appended after the others.

Args:
    sensor (Sensor): The sensor to host; the station keeps a copy.)");
}

}  // namespace nv::py
