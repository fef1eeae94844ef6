// The scheduling members of `norvane.bodies.SensorNetwork`; the class's manifest
// (bindings/manifests/sensor_network.cpp) adds them after the record's own.
#pragma once

#include "bindings/core/class.hpp"
#include "bodies/sensor_network/sensor_network.hpp"

namespace nv::py {

Class<SensorNetwork>& add_sensor_network_scheduling_members(Class<SensorNetwork>& c);

}  // namespace nv::py
