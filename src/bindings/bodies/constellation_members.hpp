// Members of `Constellation` bound in files of their own, chained onto the class in constellation.cpp.
#pragma once

#include "bindings/core/class.hpp"
#include "bodies/constellation/constellation.hpp"

namespace nv::py {

// get_ephemeris, get_plot_data.
Class<Constellation>& add_constellation_report_members(Class<Constellation>& c);

}  // namespace nv::py
