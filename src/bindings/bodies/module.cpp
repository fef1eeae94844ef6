#include "bindings/assembly.hpp"
#include "bindings/bodies/functions.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// Classes Satellite (position -120: the ground-segment, constellation and propulsion classes
// take the positions up to 0), Sun, Moon, EarthModel, Earth and AtmosphereModel (positions 10,
// 20, 30, 40 and 50),
// then the gravity functions and the other force functions.
bool fill_bodies_module(PyObject* m) {
  return add_classes(m, "bodies") && add_gravity_functions(m) && add_force_functions(m);
}

}  // namespace nv::py
