// `Satellite.covariance_at_epoch`, bound with the estimation classes and chained onto the
// satellite class in satellite.cpp.
#pragma once

#include "bindings/core/class.hpp"
#include "bodies/satellite/satellite.hpp"

namespace nv::py {

Class<Satellite>& add_satellite_covariance_members(Class<Satellite>& c);

}  // namespace nv::py
