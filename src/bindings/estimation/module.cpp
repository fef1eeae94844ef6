#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// The estimation classes, in their fixed order.
bool fill_estimation_module(PyObject* m) {
  (void)m;
  return true;
}

}  // namespace nv::py
