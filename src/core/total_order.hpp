// The IEEE 754 total order of doubles as an integer key, for sort keys that must order every
// value, NaNs and signed zeros included.
#pragma once

#include <bit>
#include <cstdint>

namespace nv {

// The bits as a signed integer with the low 63 bits inverted for a negative sign, so that
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline std::int64_t total_order_key(double value) {
  std::int64_t bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace nv
