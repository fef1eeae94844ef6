#include "bindings/assembly.hpp"
#include "bindings/bodies/functions.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// Classes EarthModel, Earth and AtmosphereModel (positions 30, 40 and 50), then the gravity
// functions.
bool fill_bodies_module(PyObject* m) { return add_classes(m, "bodies") && add_gravity_functions(m); }

}  // namespace nv::py
