// Registration of the `math` submodule's functions: the numerical ones, and the Hermite ones
// that take or follow HermiteEndpoint.
#pragma once

#include "bindings/core/python.hpp"

namespace nv::py {

bool add_numerical_functions(PyObject* m);
bool add_hermite_functions(PyObject* m);

}  // namespace nv::py
