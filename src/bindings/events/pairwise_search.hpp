// The encounter searches attached to `norvane.bodies.Satellite`.
#pragma once

#include "bindings/core/class.hpp"
#include "bodies/satellite/satellite.hpp"

namespace nv::py {
Class<Satellite>& add_satellite_encounter_methods(Class<Satellite>& c);
}  // namespace nv::py
