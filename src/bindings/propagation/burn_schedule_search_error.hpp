#pragma once

#include "bindings/core/python.hpp"

namespace nv::py {

// The module's own exception class (a RuntimeError), created once on first use.
PyObject* burn_schedule_search_error_type();

}  // namespace nv::py
