// The classes of `norvane.signatures` that other bindings return.
#pragma once

#include "bindings/core/instance.hpp"
#include "bodies/photometry/periodicity/period_grid.hpp"

NV_PY_DECLARE_CLASS(nv::photometry::AttitudeCharacterization)
