#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// Class AtmosphereModel (position 50; the gravity and Sun/Moon classes take the lower places).
bool fill_bodies_module(PyObject* m) { return add_classes(m, "bodies"); }

}  // namespace nv::py
