#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// Classes NDMHeader (position 10).
bool fill_schemas_module(PyObject* m) { return add_classes(m, "schemas"); }

}  // namespace nv::py
