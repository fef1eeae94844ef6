/*
 * Populates the `math` submodule in three steps, drawing named entries from two function tables
 * around the class registration.
 */
#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/math/functions.hpp"

namespace nv::py {

// The numerical functions, then class HermiteEndpoint, then the Hermite functions.
bool fill_math_module(PyObject* m) {
  // Both add_functions calls search the same pair of tables, since the barycentric functions come
  // from the numerical one.
  const auto functions = {numerical_functions(), hermite_functions()};
  // The && chain stops at the first failing step and returns false.
  return add_functions(m, functions,
                       {"get_fractional_modulo", "wrap_angle", "wrap_delta_angle", "wrap_degrees", "actan", "safe_ln",
                        "safe_acos", "safe_asin", "mean", "median", "rms", "linear_regression", "fit_chebyshev",
                        "fit_chebyshev_multi", "eval_chebyshev"}) &&
         add_classes(m, "math", {"HermiteEndpoint"}) &&
         add_functions(m, functions,
                       {"quintic_hermite", "cubic_hermite", "get_4pt_barycentric_weights",
                        "get_4pt_barycentric_coefficients", "apply_4pt_coefficients"});
}

}  // namespace nv::py
