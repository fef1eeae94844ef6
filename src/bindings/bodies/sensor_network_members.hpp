// The record's own members of `norvane.bodies.SensorNetwork`; the manifest
// (bindings/manifests/sensor_network.cpp) adds every subsystem's.
#pragma once

#include "bindings/core/class.hpp"
#include "bodies/sensor_network/sensor_network.hpp"

namespace nv::py {

Class<SensorNetwork> sensor_network_record_class();

}  // namespace nv::py
