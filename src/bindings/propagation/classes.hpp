// The classes of `norvane.propagation` that other binding files take or return.
#pragma once

#include "bindings/core/instance.hpp"
#include "propagation/integrator/settings.hpp"
#include "propagation/targeting/clohessy_wiltshire.hpp"
#include "propagation/targeting/maneuver.hpp"

NV_PY_DECLARE_CLASS(nv::ClohessyWiltshireModel)
NV_PY_DECLARE_CLASS(nv::ForceModelSettings)
NV_PY_DECLARE_CLASS(nv::IntegratorSettings)
NV_PY_DECLARE_CLASS(nv::Maneuver)
NV_PY_DECLARE_CLASS(nv::ManeuverResult)
NV_PY_DECLARE_CLASS(nv::TrialBurn)
NV_PY_DECLARE_CLASS(nv::TrialFlight)
