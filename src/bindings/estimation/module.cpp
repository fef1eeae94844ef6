#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

bool fill_estimation_module(PyObject* m) {
  return add_classes(m, "estimation",
                     {"Covariance", "CovarianceMatrix", "Observation", "SignalMeasurement", "ObservationResidual",
                      "HerrickGibbsIOD", "LambertIOD", "LambertSolution"});
}

}  // namespace nv::py
