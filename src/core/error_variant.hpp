// The shape every error value shares: one alternative of a closed set, held in `value` and
// built implicitly from any alternative, so `return std::unexpected(E::Case{...})` reads as
// the case it reports. `Cases` declares the alternatives and `Variant`; deriving from it keeps
// them reachable as `E::Case`. Each error type adds its own display text.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace nv {

template <class Cases>
struct ErrorVariant : Cases {
  using Variant = typename Cases::Variant;

  Variant value;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> ErrorVariant(T&& alternative) : value(std::forward<T>(alternative)) {}

  // Defined only where it is used, so alternatives without equality stay allowed.
  friend bool operator==(const ErrorVariant& a, const ErrorVariant& b) { return a.value == b.value; }
};

}  // namespace nv
