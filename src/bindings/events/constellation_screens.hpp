// The screening methods attached to `norvane.bodies.Constellation`.
#pragma once

#include "bindings/core/class.hpp"
#include "bodies/constellation/constellation.hpp"

namespace nv::py {
Class<Constellation>& add_constellation_screening_members(Class<Constellation>& c);
}  // namespace nv::py
