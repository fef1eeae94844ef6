// Members of `Satellite` bound in files of their own, chained onto the class in satellite.cpp.
#pragma once

#include "bindings/core/class.hpp"
#include "bodies/satellite/satellite.hpp"

namespace nv::py {

// cache_ephemeris, get_plot_data, from_tles.
Class<Satellite>& add_satellite_window_members(Class<Satellite>& c);
// tanks, thrusters, maneuver_limits and their builders and appenders.
Class<Satellite>& add_satellite_propulsion_members(Class<Satellite>& c);
// execute_maneuver, trial_flight.
Class<Satellite>& add_satellite_maneuver_members(Class<Satellite>& c);

}  // namespace nv::py
