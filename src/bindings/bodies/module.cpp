#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

bool fill_bodies_module(PyObject* m) {
  (void)m;
  return true;
}

}  // namespace nv::py
