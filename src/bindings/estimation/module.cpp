#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

bool fill_estimation_module(PyObject* m) {
  return add_classes(
      m, "estimation",
      {"AssociationConfig", "BatchLeastSquares", "CollectionAssociationReport", "Covariance", "CovarianceMatrix",
       "Observation", "SignalMeasurement", "ObservationAssociation", "ObservationCollection", "ObservationResidual",
       "OrbitDeterminationReport", "HerrickGibbsIOD", "LambertIOD", "LambertSolution"});
}

}  // namespace nv::py
