/*
 * Turns a Chebyshev fit error into its message: to_string visits the stored variant with Display,
 * which has one overload per case, so a case added without an overload fails to compile.
 */
#include "math/chebyshev_fit_error.hpp"

#include <fmt/format.h>

namespace nv::math {
namespace {

using E = ChebyshevFitError;

// degree + 1 for the messages; the largest degree has no 64-bit successor and is written with
// the full count.
std::string successor(std::uint64_t degree) {
  // Adding 1 here would wrap to 0, and the message would ask for at least 0 samples.
  if (degree == UINT64_MAX) return "18446744073709551616";
  return std::to_string(degree + 1);
}

struct Display {
  std::string operator()(const E::LengthMismatch& e) const {
    return fmt::format("Chebyshev fit requires equal-length samples but got {} abscissae and {} ordinates", e.abscissae,
                       e.ordinates);
  }
  std::string operator()(const E::InsufficientSamples& e) const {
    // Degree 5 with 4 samples reads "needs at least 6 samples but only 4 were supplied".
    return fmt::format("Chebyshev fit of degree {} needs at least {} samples but only {} were supplied", e.degree,
                       successor(e.degree), e.samples);
  }
  std::string operator()(const E::RankDeficient& e) const {
    return fmt::format(
        "Chebyshev fit of degree {} is rank-deficient (design-matrix rank {} < {} required); the abscissae do not "
        "span enough distinct points",
        e.degree, e.rank, successor(e.degree));
  }
};

}  // namespace

std::string ChebyshevFitError::to_string() const { return std::visit(Display{}, value); }

}  // namespace nv::math
