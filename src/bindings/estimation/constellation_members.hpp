// The association methods of `Constellation`, added to the class beside its report members.
#pragma once

#include "bindings/core/class.hpp"
#include "bodies/constellation/constellation.hpp"

namespace nv::py {

// get_association_reports.
Class<Constellation>& add_constellation_association_members(Class<Constellation>& c);
// get_uct_validity_from_tracklets and get_tracklet_correlation_report.
Class<Constellation>& add_constellation_tracklet_members(Class<Constellation>& c);

}  // namespace nv::py
