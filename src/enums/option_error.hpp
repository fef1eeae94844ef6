// The error of an option builder that refuses its arguments (a value outside the domain the
// option allows, an unknown name). Its display text is the whole message.
#pragma once

#include <string>

#include "core/error.hpp"

namespace nv {

struct OptionError {
  std::string message;

  std::string to_string() const { return message; }
  friend bool operator==(const OptionError&, const OptionError&) = default;
};

// A value outside the domain the option allows.
inline Error::Kind error_kind(const OptionError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
