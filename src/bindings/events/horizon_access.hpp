// The horizon-access report methods, chained onto `GeodeticPosition`, `Satellite` and
// `Constellation` in their own binding files.
#pragma once

#include "bindings/core/class.hpp"
#include "bodies/constellation/constellation.hpp"
#include "bodies/satellite/satellite.hpp"
#include "elements/geodetic.hpp"

namespace nv::py {

Class<GeodeticPosition>& add_geodetic_horizon_access_members(Class<GeodeticPosition>& c);
Class<Satellite>& add_satellite_horizon_access_members(Class<Satellite>& c);
Class<Constellation>& add_constellation_horizon_access_members(Class<Constellation>& c);

}  // namespace nv::py
