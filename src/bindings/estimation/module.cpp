/*
 * Fills the Python estimation module with its classes: one function hands the module object, the
 * module's name and a fixed list of class names to add_classes and passes the answer back. The
 * classes themselves are described in NV_PY_CLASS blocks, such as those for Observation and
 * ExtendedKalmanFilter, which carry the same class and module names. The list is made of plain
 * strings, so no class's binding header is needed here.
 */
#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// Returns the bool from add_classes unchanged, so the caller has to test it; nothing is retried or
// undone here.
bool fill_estimation_module(PyObject* m) {
  // An entry must match the string in the class's NV_PY_CLASS line letter for letter, and that
  // line must name the module estimation too. Adding a class therefore takes two edits, its block
  // and its entry here.
  return add_classes(m, "estimation",
                     {"AssociationConfig",
                      "BatchLeastSquares",
                      "CollectionAssociationReport",
                      "Covariance",
                      "CovarianceMatrix",
                      "EnsembleKalmanFilter",
                      "ExtendedKalmanFilter",
                      "FilterState",
                      "FilterStepResult",
                      "FilterResult",
                      "Observation",
                      "SignalMeasurement",
                      "ObservationAssociation",
                      "ObservationCollection",
                      "ObservationResidual",
                      "OrbitDeterminationReport",
                      "ParticleFilter",
                      "ProcessNoise",
                      "TrackCoverageFrame",
                      "TrackCoverageReport",
                      "TrackletAssociation",
                      "TrackletAssociationConfig",
                      "TrackletCorrelation",
                      "TrackletCorrelationReport",
                      "TrackletFormationConfig",
                      "TrackletFormationReport",
                      "TrackletResidual",
                      "DoubleRIOD",
                      "GaussIOD",
                      "GoodingIOD",
                      "HerrickGibbsIOD",
                      "KarimiMortariIOD",
                      "LambertIOD",
                      "LambertSolution",
                      "LaplaceIOD",
                      "MultiRevGaussIOD",
                      "AdaptiveOrbitEstimator",
                      "SigmaPointParameters",
                      "InnovationGateEscalation",
                      "UCTCandidateGroupingConfig",
                      "UCTLeftoverRecovery",
                      "UnscentedKalmanFilter"});
}

}  // namespace nv::py
