// Registration of the `math` submodule's functions: the numerical ones, and the Hermite ones
// that take or follow HermiteEndpoint.
#pragma once

#include <span>

#include "bindings/core/python.hpp"

namespace nv::py {

std::span<PyMethodDef* const> numerical_functions();
std::span<PyMethodDef* const> hermite_functions();

}  // namespace nv::py
