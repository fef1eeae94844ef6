// The classes of `norvane.schemas` that other bindings take or return (each class's
// NV_PY_CLASS block is in its own file).
#pragma once

#include "bindings/core/instance.hpp"
#include "schemas/ccsds/ndm.hpp"

NV_PY_DECLARE_CLASS(nv::NDMHeader)
