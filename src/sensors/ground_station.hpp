// A fixed terrestrial site hosting sensors: one of the two kinds of sensor host of a network.
// The site is at rest in the Earth-fixed frame; every sensor on it observes from that point.
// A plain value: copies carry the position and every hosted sensor.
#pragma once

#include <string_view>
#include <vector>

#include "sensors/sensor.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/geodetic.hpp"

namespace nv {

struct GroundStation {
  GeodeticPosition position;
  // In insertion order; ids are not checked for uniqueness, lookups take the first match.
  std::vector<Sensor> sensors;

  GroundStation() = default;
  explicit GroundStation(GeodeticPosition site) : position(std::move(site)) {}

  void add_sensor(Sensor sensor) { sensors.push_back(std::move(sensor)); }
  // The first hosted sensor whose id equals `id` byte for byte; null when none does.
  const Sensor* find_sensor(std::string_view id) const;
  // The site as an observer at `epoch`: its ITRF position with zero velocity, in ITRF.
  CartesianState observer_state(const ModifiedJulianDate& epoch) const { return position.site_state(epoch); }
};

}  // namespace nv
