// The module functions of `norvane.bodies`, added by the submodule's builder.
#pragma once

#include "bindings/core/python.hpp"

namespace nv::py {

// acceleration_point_mass, acceleration_zonal, acceleration_spherical_harmonics.
bool add_gravity_functions(PyObject* m);

// acceleration_third_body, solid_earth_tide_acceleration.
bool add_force_functions(PyObject* m);

}  // namespace nv::py
