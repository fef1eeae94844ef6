// The host a sensor is mounted on, carrying its own copy of that host: a fixed ground station or
// an orbiting observer satellite. Scheduled tasks report it.
#pragma once

#include <string_view>
#include <variant>

#include "bodies/satellite/satellite.hpp"
#include "sensors/ground_station.hpp"

namespace nv {

class SensorPlatform {
 public:
  static SensorPlatform ground_station(GroundStation station) { return SensorPlatform(std::move(station)); }
  static SensorPlatform observer_satellite(const Satellite& satellite) { return SensorPlatform(satellite.clone()); }
  // The host a scheduled look carries: independent of the network, so it holds no cached
  // ephemeris and no integration checkpoint of the observer.
  static SensorPlatform observer_satellite_without_caches(const Satellite& satellite) {
    return SensorPlatform(satellite.clone_without_caches());
  }

  // GroundStation 0, ObserverSatellite 1.
  int value() const { return static_cast<int>(host_.index()); }
  std::string_view name() const { return value() == 0 ? "GroundStation" : "ObserverSatellite"; }
  const GroundStation* station() const { return std::get_if<GroundStation>(&host_); }
  const Satellite* satellite() const { return std::get_if<Satellite>(&host_); }

 private:
  explicit SensorPlatform(std::variant<GroundStation, Satellite> host) : host_(std::move(host)) {}
  std::variant<GroundStation, Satellite> host_;
};

}  // namespace nv
