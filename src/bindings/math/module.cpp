#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// The numerical functions, then HermiteEndpoint and the Hermite functions.
bool fill_math_module(PyObject* m) {
  (void)m;
  return true;
}

}  // namespace nv::py
