// Registration of the `data` submodule's functions.
#pragma once

#include "bindings/core/python.hpp"

namespace nv::py {

bool add_data_functions(PyObject* m);

}  // namespace nv::py
