// The module function `is_land` of norvane.elements (the class GeodeticGrid registers itself).
#pragma once

#include "bindings/core/python.hpp"

namespace nv::py {

bool add_land_function(PyObject* m);

}  // namespace nv::py
