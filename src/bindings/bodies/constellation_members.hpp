// The bodies bindings' members of `Constellation`: the record's own (constellation.cpp) and those
// bound in files of their own. The manifest (bindings/manifests/constellation.cpp) puts them on
// the class.
#pragma once

#include "bindings/core/class.hpp"
#include "bodies/constellation/constellation.hpp"

namespace nv::py {

// The mapping of members, the cache-window controls and the states at one epoch.
Class<Constellation> constellation_record_class();
// get_ephemeris, get_plot_data.
Class<Constellation>& add_constellation_report_members(Class<Constellation>& c);

}  // namespace nv::py
