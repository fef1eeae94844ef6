// The error of an ascent profile (bad azimuth, thrust-to-weight, kick, cutoff or coast inputs, a
// liftoff state that cannot be built). The ascent subsystem fills in its variants; until then
// it carries only its display text, which the launch errors wrap.
#pragma once

#include <string>

#include "core/error.hpp"

namespace nv {

struct AscentError {
  std::string message;

  std::string to_string() const { return message; }
};

// Ascent inputs out of their domain.
inline Error::Kind error_kind(const AscentError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
