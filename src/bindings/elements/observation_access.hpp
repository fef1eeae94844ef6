// The sensor-access queries of the observation records, chained onto `HorizonState` and
// `TopocentricState` in their own binding files.
#pragma once

#include "bindings/core/class.hpp"
#include "elements/horizon_state.hpp"
#include "elements/topocentric_state.hpp"

namespace nv::py {

Class<HorizonState>& add_horizon_state_access_members(Class<HorizonState>& c);
Class<TopocentricState>& add_topocentric_state_access_members(Class<TopocentricState>& c);

}  // namespace nv::py
