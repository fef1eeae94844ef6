#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/math/classes.hpp"
#include "bindings/math/functions.hpp"

namespace nv::py {

bool fill_math_module(PyObject* m) {
  return add_numerical_functions(m) && add_class<math::HermiteEndpoint>(m) && add_hermite_functions(m);
}

}  // namespace nv::py
