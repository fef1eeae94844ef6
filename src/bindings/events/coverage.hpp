// `norvane.events.CoverageGrid` and `SensorPlacementReport`, and the coverage and placement
// methods chained onto `Satellite` and `Constellation` in their own binding files.
#pragma once

#include "bindings/core/class.hpp"
#include "bodies/constellation/constellation.hpp"
#include "bodies/satellite/satellite.hpp"

namespace nv::py {

Class<Satellite>& add_satellite_coverage_members(Class<Satellite>& c);
Class<Constellation>& add_constellation_coverage_members(Class<Constellation>& c);

}  // namespace nv::py
