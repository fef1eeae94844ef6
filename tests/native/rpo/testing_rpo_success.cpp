// The success model's normal and bivariate-normal distribution functions, which no shipped class
// exposes by themselves, for comparison with scipy.
#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "rpo/success_model.hpp"

namespace nv::py {

bool fill_rpo_success(PyObject* m) {
  static PyMethodDef* normal = function(
      "rpo_normal_cdf", {"z"}, [](double z) { return normal_cdf(z); }, "Phi(z) of the success model.");
  static PyMethodDef* bivariate = function(
      "rpo_bivariate_normal_cdf", {"z_j", "z_k", "rho"},
      [](double z_j, double z_k, double rho) { return bivariate_normal_cdf(z_j, z_k, rho); },
      "Phi2(z_j, z_k; rho) of the success model.");
  return add_function(m, normal) && add_function(m, bivariate);
}

}  // namespace nv::py
