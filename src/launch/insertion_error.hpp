// The error of an on-orbit insertion from an injection state onto target elements. The
// insertion subsystem fills in its variants; until then it carries only its display text,
// which LaunchScenarioError::Insertion wraps.
#pragma once

#include <string>

#include "core/error.hpp"

namespace nv {

struct InsertionError {
  std::string message;

  std::string to_string() const { return message; }
};

// An injection state or target elements the insertion cannot join.
inline Error::Kind error_kind(const InsertionError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
