// The error of relative targeting (a schedule that is ill-posed or cannot steer the requested
// directions, a state in the wrong frame). The targeting subsystem fills in its variants;
// until then it carries only its display text, which the RPO planner error and a rejected
// burn schedule show unchanged.
#pragma once

#include <string>

#include "core/error.hpp"

namespace nv {

struct TargetingError {
  std::string message;

  std::string to_string() const { return message; }
};

// Only the input kinds exist so far; the solver kinds (a stalled corrector, a failed trial
// propagation) will be failures.
inline Error::Kind error_kind(const TargetingError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
