// The success model's normal and bivariate-normal distribution functions, which no shipped class
// exposes by themselves, for comparison with scipy; and comparisons of a gate set that a writer
// holds, which no shipped method arranges while Python code can run.
#include <atomic>
#include <cstring>
#include <expected>
#include <tuple>

#include "bindings/core/callable.hpp"
#include "bindings/core/instance.hpp"
#include "bindings/core/module.hpp"
#include "propagation/rpo/rpo_constraints.hpp"
#include "rpo/success_model.hpp"

namespace nv::py {

namespace {

std::expected<bool, PythonError> truth_of(PyObject* a, PyObject* b, int op) {
  PyObject* result = PyObject_RichCompare(a, b, op);
  if (result == nullptr) return std::unexpected(PythonError{nullptr, {}});
  const int truth = PyObject_IsTrue(result);
  Py_DECREF(result);
  if (truth < 0) return std::unexpected(PythonError{nullptr, {}});
  return truth == 1;
}

}  // namespace

bool fill_success_model(PyObject* m) {
  static PyMethodDef* normal = function(
      "rpo_normal_cdf", {"z"}, [](double z) { return normal_cdf(z); }, "Phi(z) of the success model.");
  static PyMethodDef* bivariate = function(
      "rpo_bivariate_normal_cdf", {"z_j", "z_k", "rho"},
      [](double z_j, double z_k, double rho) { return bivariate_normal_cdf(z_j, z_k, rho); },
      "Phi2(z_j, z_k; rho) of the success model.");
  // The shipped class's cell lives in the shipped module, so the gate set is recognised by its
  // type's name and its borrow counter reached through the instance layout every class shares.
  static PyMethodDef* held = function(
      "rpo_compare_while_held", {"held", "other"},
      [](PyObject* held, PyObject* other) -> std::expected<std::tuple<bool, bool>, PythonError> {
        PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(held)), "__name__");
        if (name == nullptr) return std::unexpected(PythonError{nullptr, {}});
        const char* text = PyUnicode_AsUTF8AndSize(name, nullptr);
        const bool is_gate_set = text != nullptr && std::strcmp(text, "RPOConstraints") == 0;
        Py_DECREF(name);
        if (!is_gate_set)
          return std::unexpected(PythonError{PyExc_TypeError, "argument 'held': expected an RPOConstraints"});
        auto& borrow = reinterpret_cast<Instance<RPOConstraints>*>(held)->borrow;
        Py_ssize_t idle = 0;
        if (!borrow.compare_exchange_strong(idle, -1))
          return std::unexpected(PythonError{PyExc_RuntimeError, "Already borrowed"});
        const auto equal = truth_of(held, other, Py_EQ);
        const auto unequal = truth_of(held, other, Py_NE);
        borrow.store(0);
        if (!equal) return std::unexpected(equal.error());
        if (!unequal) return std::unexpected(unequal.error());
        return std::tuple{*equal, *unequal};
      },
      "(held == other, held != other) while an exclusive borrow of the gate set `held` is taken.");
  return add_function(m, normal) && add_function(m, bivariate) && add_function(m, held);
}

}  // namespace nv::py
