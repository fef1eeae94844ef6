#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// The 57 enum classes, each placed by its own block in the fixed order of the submodule.
bool fill_enums_module(PyObject* m) { return add_classes(m, "enums"); }

}  // namespace nv::py
