// The module functions of `norvane.bodies`, added by the submodule's builder.
#pragma once

#include "bindings/core/python.hpp"

namespace nv::py {

// acceleration_point_mass, acceleration_zonal, acceleration_spherical_harmonics.
bool add_gravity_functions(PyObject* m);

}  // namespace nv::py
