// The sensor hosts a schedule is built for: fixed ground stations and orbiting observer
// satellites, each carrying sensors. A plain container filled incrementally; nothing is checked
// on insertion (duplicate hosts, hosts without sensors and repeated sensor ids are all kept).
#pragma once

#include <cstddef>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "sensors/ground_station.hpp"

namespace nv {

struct SensorNetwork {
  std::vector<GroundStation> ground_stations;
  // An observer's index here names its preloaded ephemeris in a scheduling context.
  std::vector<Satellite> observer_satellites;

  SensorNetwork() = default;
  SensorNetwork(SensorNetwork&&) noexcept = default;
  SensorNetwork& operator=(SensorNetwork&&) noexcept = default;
  // A copy is a clone().
  SensorNetwork(const SensorNetwork& other) : SensorNetwork(other.clone()) {}
  SensorNetwork& operator=(const SensorNetwork& other) { return *this = other.clone(); }

  void add_ground_station(GroundStation station) { ground_stations.push_back(std::move(station)); }
  void add_observer_satellite(const Satellite& satellite) { observer_satellites.push_back(satellite.clone()); }
  // Every station (position and sensors) and every observer satellite (sharing its cache).
  SensorNetwork clone() const;
  // Sensors over all hosts: the ground stations' then the observer satellites'.
  std::size_t hosted_sensor_count() const;
};

}  // namespace nv
