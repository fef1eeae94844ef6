/*
 * Advances a caller-owned counter by a fixed increment and scrambles it into output bits, from
 * which the uniform and normal draws are built.
 */
#include "math/splitmix64.hpp"

#include <cmath>

#include "math/angles.hpp"

namespace nv::math {
namespace {

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The top 53 bits as a uniform number in [0, 1).
double unit_interval(std::uint64_t z) { return static_cast<double>(z >> 11) * 0x1.0p-53; }

}  // namespace

std::uint64_t splitmix64_next(std::uint64_t& state) {
  state += SPLITMIX64_INCREMENT;
  return mix(state);
}

double uniform_from_splitmix64(std::uint64_t& state) { return unit_interval(splitmix64_next(state)); }

// Both uniforms are drawn before the test, so a rejected pair still advances the state. Rejecting
// u1 = 0 keeps the logarithm finite.
double gaussian_from_splitmix64(std::uint64_t& state) {
  while (true) {
    const double u1 = uniform_from_splitmix64(state);
    const double u2 = uniform_from_splitmix64(state);
    if (u1 > 1e-300) return std::sqrt(-2.0 * std::log(u1)) * std::cos(TWO_PI * u2);
  }
}

}  // namespace nv::math
