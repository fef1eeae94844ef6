// The classes of `norvane.bodies` that other bindings take or return.
#pragma once

#include "bindings/core/instance.hpp"
#include "bodies/gravity/earth_model.hpp"

namespace nv::py {

// A Python `EarthModel` holds only a reference to one of the process-wide Earth models, which
// live to process end.
struct EarthModelRef {
  const nv::bodies::EarthModel* model;
};

}  // namespace nv::py

NV_PY_DECLARE_CLASS(nv::py::EarthModelRef)
