// The members the external-record ingestion adds to the Python `Satellite`.
#pragma once

#include "bindings/core/class.hpp"
#include "bodies/satellite/satellite.hpp"

namespace nv::py {

Class<Satellite>& add_satellite_ingestion_members(Class<Satellite>& c);

}  // namespace nv::py
