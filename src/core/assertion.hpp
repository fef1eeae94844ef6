// Internal preconditions: a broken one is a programming error, not an error result. It throws
// InternalAssertion, which the binding layer turns into its panic exception (a BaseException,
// so ordinary `except Exception` handlers do not swallow it); the call has no other effect.
#pragma once

#include <stdexcept>
#include <string>

namespace nv {

class InternalAssertion : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

inline void check_invariant(bool holds, const char* message) {
  if (!holds) throw InternalAssertion(message);
}

}  // namespace nv
