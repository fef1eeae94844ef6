/*
 * Copies a network host by host and totals the sensors its hosts carry.
 */
#include "bodies/sensor_network/sensor_network.hpp"

namespace nv {

SensorNetwork SensorNetwork::clone() const {
  // Starts from an empty network because the copy constructor itself calls clone(); copying *this
  // here would recurse without end.
  SensorNetwork copy;
  copy.ground_stations = ground_stations;
  copy.observer_satellites.reserve(observer_satellites.size());
  for (const Satellite& satellite : observer_satellites) copy.observer_satellites.push_back(satellite.clone());
  return copy;
}

std::size_t SensorNetwork::hosted_sensor_count() const {
  std::size_t count = 0;
  for (const GroundStation& station : ground_stations) count += station.sensors.size();
  for (const Satellite& satellite : observer_satellites) count += satellite.sensors.size();
  return count;
}

}  // namespace nv
