// The orbit-event methods of the Python `Satellite` class, added to the description being built
// (a temporary that lives until the class is made).
#pragma once

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"

namespace nv::py {

Class<Satellite>& add_orbit_event_methods(Class<Satellite>& cls);

}  // namespace nv::py
