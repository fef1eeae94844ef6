// The error of every Chebyshev fit. Its display texts are the messages; at the Python boundary
// it becomes ValueError with that text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace nv::math {

struct ChebyshevFitError {
  struct LengthMismatch {
    std::uint64_t abscissae;
    std::uint64_t ordinates;
  };
  struct InsufficientSamples {
    std::uint64_t degree;
    std::uint64_t samples;
  };
  struct RankDeficient {
    std::uint64_t degree;
    std::uint64_t rank;
  };

  using Variant = std::variant<LengthMismatch, InsufficientSamples, RankDeficient>;

  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  ChebyshevFitError(T&& alternative) : value(std::forward<T>(alternative)) {}

  std::string to_string() const;
};

}  // namespace nv::math
