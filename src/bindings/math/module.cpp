#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/math/functions.hpp"

namespace nv::py {

// The numerical functions (rms to eval_chebyshev), then class HermiteEndpoint (position 10),
// then cubic_hermite and quintic_hermite.
bool fill_math_module(PyObject* m) {
  return add_numerical_functions(m) && add_classes(m, "math") && add_hermite_functions(m);
}

}  // namespace nv::py
