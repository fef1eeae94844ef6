// The classes of `norvane.estimation` that other bindings take or return (each class's
// NV_PY_CLASS block is in its own file).
#pragma once

#include "bindings/core/instance.hpp"
#include "estimation/covariance/covariance_matrix.hpp"

NV_PY_DECLARE_CLASS(nv::CovarianceMatrix)
NV_PY_DECLARE_CLASS(nv::Covariance)
