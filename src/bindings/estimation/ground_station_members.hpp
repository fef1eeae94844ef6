// The members the estimation bindings attach to `norvane.bodies.GroundStation`.
#pragma once

#include "bindings/core/class.hpp"
#include "sensors/ground_station.hpp"

namespace nv::py {

Class<GroundStation>& add_ground_station_observation_members(Class<GroundStation>& c);

}  // namespace nv::py
