#include "bindings/assembly.hpp"
#include "bindings/bodies/functions.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// Classes EarthModel and Earth (positions 30 and 40), then the gravity functions.
bool fill_bodies_module(PyObject* m) { return add_classes(m, "bodies") && add_gravity_functions(m); }

}  // namespace nv::py
