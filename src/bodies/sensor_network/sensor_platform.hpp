// The host a sensor is mounted on, carrying its own copy of that host: a fixed ground station or
// an orbiting observer satellite. Scheduled tasks report it.
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "bodies/satellite/satellite.hpp"
#include "sensors/ground_station.hpp"

namespace nv {

class SensorPlatform {
 public:
  static SensorPlatform ground_station(GroundStation station) { return SensorPlatform(std::move(station)); }
  static SensorPlatform observer_satellite(const Satellite& satellite) { return boxed(satellite.clone()); }
  // The host a scheduled look carries: independent of the network, so it holds no cached
  // ephemeris and no integration checkpoint of the observer.
  static SensorPlatform observer_satellite_without_caches(const Satellite& satellite) {
    return boxed(satellite.clone_without_caches());
  }

  // A copy carries its own copy of the host, as before the satellite moved to the heap.
  SensorPlatform(const SensorPlatform& other) : host_(copy_of(other.host_)) {}
  SensorPlatform(SensorPlatform&&) noexcept = default;
  SensorPlatform& operator=(const SensorPlatform& other) {
    if (this != &other) host_ = copy_of(other.host_);
    return *this;
  }
  SensorPlatform& operator=(SensorPlatform&&) noexcept = default;
  ~SensorPlatform() = default;

  // GroundStation 0, ObserverSatellite 1.
  int value() const { return static_cast<int>(host_.index()); }
  std::string_view name() const { return value() == 0 ? "GroundStation" : "ObserverSatellite"; }
  const GroundStation* station() const { return std::get_if<GroundStation>(&host_); }
  const Satellite* satellite() const {
    const auto* held = std::get_if<std::unique_ptr<Satellite>>(&host_);
    return held != nullptr ? held->get() : nullptr;
  }

 private:
  // The satellite lives on the heap: every scheduled look carries a platform, most of them a
  // station's, and a satellite held in place made each one several kilobytes.
  using Host = std::variant<GroundStation, std::unique_ptr<Satellite>>;

  explicit SensorPlatform(Host host) : host_(std::move(host)) {}
  static SensorPlatform boxed(Satellite satellite) {
    return SensorPlatform(Host(std::make_unique<Satellite>(std::move(satellite))));
  }
  static Host copy_of(const Host& host) {
    if (const auto* station = std::get_if<GroundStation>(&host)) return Host(*station);
    const auto& held = std::get<std::unique_ptr<Satellite>>(host);
    return Host(held ? std::make_unique<Satellite>(*held) : nullptr);
  }

  Host host_;
};

}  // namespace nv
