/*
 * Finds a hosted sensor by linear scan, returning a pointer into `sensors`.
 */
#include "sensors/ground_station.hpp"

namespace nv {

const Sensor* GroundStation::find_sensor(std::string_view id) const {
  for (const Sensor& sensor : sensors) {
    if (sensor.id == id) return &sensor;
  }
  return nullptr;
}

}  // namespace nv
