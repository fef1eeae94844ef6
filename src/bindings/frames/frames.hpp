// The pieces of the `frames` submodule, registered by its builder in a fixed order.
#pragma once

#include "bindings/core/python.hpp"

namespace nv::py::frames_bind {
// The five frame classes are namespaces of static methods without instances.
struct GcrsClass {};
struct J2000Class {};
struct ItrfClass {};
struct TemeClass {};
struct PefClass {};
}  // namespace nv::py::frames_bind

namespace nv::py {
// The thirty module functions, in their order of registration (the three RIC rotations last).
bool add_frames_functions(PyObject* m);
bool add_ric_functions(PyObject* m);
}  // namespace nv::py
