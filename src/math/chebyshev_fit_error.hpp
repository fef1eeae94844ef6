// The error of every Chebyshev fit. Its display texts are the messages; at the Python boundary
// it becomes ValueError with that text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/error_variant.hpp"

namespace nv::math {

namespace detail {
struct ChebyshevFitErrorCases {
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
};
}  // namespace detail

struct ChebyshevFitError : ErrorVariant<detail::ChebyshevFitErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string to_string() const;
};

// Samples that cannot determine the fit.
inline Error::Kind error_kind(const ChebyshevFitError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv::math
