// The record's own members of `norvane.bodies.GroundStation`; the manifest
// (bindings/manifests/ground_station.cpp) adds every subsystem's.
#pragma once

#include "bindings/core/class.hpp"
#include "sensors/ground_station.hpp"

namespace nv::py {

Class<GroundStation> ground_station_record_class();

}  // namespace nv::py
