// The classes of `norvane.estimation` that other bindings take or return (each class's
// NV_PY_CLASS block is in its own file).
#pragma once

#include "bindings/core/instance.hpp"
#include "config/config_file.hpp"
#include "estimation/association/association.hpp"
#include "estimation/association/observation_collection.hpp"
#include "covariance/covariance_matrix.hpp"
#include "estimation/observation/observation.hpp"
#include "estimation/observation/observation_residual.hpp"

// Announces the estimation types to the binding layer, so that a binding which includes this
// header can name them as arguments and results while their members are defined elsewhere. The
// list is in blocks, and the tracklet headers stand part-way down, ahead of the declarations that
// use them; keep that order when adding a type. Classes that no other binding needs can do without
// an entry, as BatchLeastSquares and OrbitDeterminationReport do.
NV_PY_DECLARE_CLASS(nv::CovarianceMatrix)
NV_PY_DECLARE_CLASS(nv::Covariance)
NV_PY_DECLARE_CLASS(nv::Observation)
NV_PY_DECLARE_CLASS(nv::SignalMeasurement)
NV_PY_DECLARE_CLASS(nv::ObservationResidual)
NV_PY_DECLARE_CLASS(nv::config::AssociationConfig)
NV_PY_DECLARE_CLASS(nv::ObservationAssociation)
NV_PY_DECLARE_CLASS(nv::CollectionAssociationReport)
NV_PY_DECLARE_CLASS(nv::ObservationCollection)

#include "estimation/tracklets/formation_config.hpp"
NV_PY_DECLARE_CLASS(nv::TrackletFormationConfig)
NV_PY_DECLARE_CLASS(nv::TrackletFormationReport)

#include "estimation/tracklets/association.hpp"
#include "estimation/tracklets/correlation.hpp"
#include "estimation/tracklets/coverage.hpp"
NV_PY_DECLARE_CLASS(nv::TrackletAssociationConfig)
NV_PY_DECLARE_CLASS(nv::TrackletResidual)
NV_PY_DECLARE_CLASS(nv::TrackletAssociation)
NV_PY_DECLARE_CLASS(nv::TrackCoverageFrame)
NV_PY_DECLARE_CLASS(nv::TrackCoverageReport)
NV_PY_DECLARE_CLASS(nv::TrackletCorrelation)
NV_PY_DECLARE_CLASS(nv::TrackletCorrelationReport)
