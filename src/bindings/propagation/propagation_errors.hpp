// How propagation errors become Python exceptions.
#pragma once

#include "bindings/core/errors.hpp"
#include "propagation/propagation_error.hpp"

namespace nv::py {

// A state query's failure: a missing velocity is a fault of the input (ValueError); every
// other kind is a failure of the propagation itself (RuntimeError). Construction errors are
// ValueError whatever their kind, the default of a native error.
inline PythonError propagation_error_to_pyerr(const PropagationError& error) {
  return {error.kind == PropagationErrorKind::VelocityRequired ? PyExc_ValueError : PyExc_RuntimeError,
          error.to_string()};
}

}  // namespace nv::py
