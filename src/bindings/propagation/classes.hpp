// The classes of `norvane.propagation` that other binding files take or return.
#pragma once

#include "bindings/core/instance.hpp"
#include "propagation/integrator/settings.hpp"

NV_PY_DECLARE_CLASS(nv::ForceModelSettings)
NV_PY_DECLARE_CLASS(nv::IntegratorSettings)
