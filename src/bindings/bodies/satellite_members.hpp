// The bodies bindings' members of `Satellite`: the record's own (satellite.cpp) and those bound in
// files of their own. The manifest (bindings/manifests/satellite.cpp) puts them on the class.
#pragma once

#include "bindings/core/class.hpp"
#include "bodies/satellite/satellite.hpp"

namespace nv::py {

// The class with its docstring, before any member.
Class<Satellite> satellite_class();
// The constructors, identity, physical properties, derived views, copy builders and state query.
Class<Satellite>& add_satellite_record_members(Class<Satellite>& c);
// cache_ephemeris, get_plot_data, from_tles.
Class<Satellite>& add_satellite_window_members(Class<Satellite>& c);
// tanks, thrusters, maneuver_limits and their builders and appenders.
Class<Satellite>& add_satellite_propulsion_members(Class<Satellite>& c);
// execute_maneuver, trial_flight.
Class<Satellite>& add_satellite_maneuver_members(Class<Satellite>& c);

}  // namespace nv::py
