#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// The enum classes, in their fixed order.
bool fill_enums_module(PyObject* m) {
  (void)m;
  return true;
}

}  // namespace nv::py
