// The classes of `norvane.math`: include this wherever a binding takes or returns a Hermite
// endpoint.
#pragma once

#include "bindings/core/instance.hpp"
#include "math/hermite.hpp"

NV_PY_DECLARE_CLASS(nv::math::HermiteEndpoint)
