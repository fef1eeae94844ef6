// The estimation methods of `Satellite` (observation residuals and RMS, element sets of a chosen
// theory and the four-view state snapshot), chained onto the class in its own binding file.
#pragma once

#include "bindings/core/class.hpp"
#include "bodies/satellite/satellite.hpp"

namespace nv::py {

Class<Satellite>& add_satellite_estimation_members(Class<Satellite>& c);

}  // namespace nv::py
