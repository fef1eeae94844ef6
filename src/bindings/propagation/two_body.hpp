#pragma once

#include "bindings/core/python.hpp"

namespace nv::py {

// The module function record of propagate_two_body (created once).
PyMethodDef* propagate_two_body_def();

}  // namespace nv::py
