// The general error of native operations that have no error type of their own: a message and
// the case that says whose fault it is. The case decides the Python exception, so the choice
// travels with the error through every caller instead of being made again at each binding:
//   InvalidArgument: the request cannot be served for these inputs: a value out of its domain,
//     a degenerate geometry, an epoch outside the reference tables (ValueError).
//   Failure: the inputs were acceptable but the work failed: a solver that did not converge,
//     a propagation that broke down on the way (RuntimeError).
// A caller that adds context keeps the case: `error.prefixed("UTC conversion failed: ")`.
//
// Every typed error (PropagationError, CcsdsError, ...) names its case once, beside its type,
// as a free function found by argument-dependent lookup:
//   inline Error::Kind error_kind(const CcsdsError&) { return Error::Kind::InvalidArgument; }
// `Error::from(typed)` passes a typed error on as the general one with that case and the typed
// error's display text, and the Python binding reads the same function, so a solver that did
// not converge stays a failure whichever folder hands it on.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error_variant.hpp"

namespace nv {

namespace detail {
struct ErrorCases {
  struct InvalidArgument {
    std::string message;
    friend bool operator==(const InvalidArgument&, const InvalidArgument&) = default;
  };
  struct Failure {
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
  };

  // Alternatives in declaration order; Kind mirrors the index.
  using Variant = std::variant<InvalidArgument, Failure>;
  enum class Kind : std::uint8_t { InvalidArgument, Failure };
};
}  // namespace detail

struct Error : ErrorVariant<detail::ErrorCases> {
  using ErrorVariant::ErrorVariant;

  static Error invalid_argument(std::string message) { return InvalidArgument{std::move(message)}; }
  static Error failure(std::string message) { return Failure{std::move(message)}; }
  // A typed error passed on: its own case (its `error_kind`) and its display text.
  template <class E>
  static Error from(const E& error);

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool is_failure() const { return kind() == Kind::Failure; }

  const std::string& message() const {
    return std::visit([](const auto& alternative) -> const std::string& { return alternative.message; }, value);
  }
  // The display text is the message alone.
  std::string to_string() const { return message(); }

  // The same case with another text (a caller's context around the message).
  Error with_message(std::string message) const {
    Error out = *this;
    std::visit([&](auto& alternative) { alternative.message = std::move(message); }, out.value);
    return out;
  }
  Error prefixed(std::string_view prefix) const { return with_message(std::string(prefix) + message()); }

  friend bool operator==(const Error&, const Error&) = default;
};

inline Error::Kind error_kind(const Error& error) { return error.kind(); }

// An error type that names its case and has a display text.
template <class E>
concept TypedError = requires(const E& error) {
  { error_kind(error) } -> std::same_as<Error::Kind>;
  { error.to_string() } -> std::convertible_to<std::string>;
};

template <class E>
Error Error::from(const E& error) {
  static_assert(TypedError<E>, "declare `Error::Kind error_kind(const E&)` beside the error type");
  if constexpr (std::same_as<E, Error>) {
    return error;
  } else {
    return error_kind(error) == Kind::Failure ? failure(error.to_string()) : invalid_argument(error.to_string());
  }
}

}  // namespace nv
