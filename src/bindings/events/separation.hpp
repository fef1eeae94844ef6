// `Satellite.separate`, chained onto the class in its binding file.
#pragma once

#include "bindings/core/class.hpp"
#include "bodies/satellite/satellite.hpp"

namespace nv::py {

Class<Satellite>& add_satellite_separation_members(Class<Satellite>& c);

}  // namespace nv::py
