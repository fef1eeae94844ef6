// The sensor-access queries of the observation records, chained onto `HorizonState` and
// `TopocentricState` in their own binding files.
#pragma once

#include "bindings/core/class.hpp"
#include "elements/geodetic.hpp"
#include "elements/horizon_state.hpp"
#include "elements/topocentric_state.hpp"

namespace nv::py {

Class<HorizonState>& add_horizon_state_access_members(Class<HorizonState>& c);
Class<TopocentricState>& add_topocentric_state_access_members(Class<TopocentricState>& c);
Class<GeodeticPosition>& add_geodetic_field_of_view_members(Class<GeodeticPosition>& c);

}  // namespace nv::py
