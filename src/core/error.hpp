// The general error of native operations that have no error type of their own: a message and
// the case that says whose fault it is. The case decides the Python exception, so the choice
// travels with the error through every caller instead of being made again at each binding:
//   InvalidArgument: the request cannot be served for these inputs: a value out of its domain,
//     a degenerate geometry, an epoch outside the reference tables (ValueError).
//   Failure: the inputs were acceptable but the work failed: a solver that did not converge,
//     a propagation that broke down on the way (RuntimeError).
// A caller that adds context keeps the case: `error.prefixed("UTC conversion failed: ")`.
#pragma once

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

}  // namespace nv
