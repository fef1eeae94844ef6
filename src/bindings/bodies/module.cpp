#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// Classes Sensor … BistaticLinkBudget, then the acceleration and visual-magnitude functions.
bool fill_bodies_module(PyObject* m) {
  (void)m;
  return true;
}

}  // namespace nv::py
