// The SplitMix64 stream and the normal deviates drawn from it for simulated measurement noise.
// The stream state is one word owned by the caller; callers drawing on several threads keep one
// state per thread or per task.
#pragma once

#include <cstdint>

namespace nv::math {

inline constexpr std::uint64_t SPLITMIX64_INCREMENT = 0x9E3779B97F4A7C15ull;

// Advances the state by one increment and returns the mixed output.
std::uint64_t splitmix64_next(std::uint64_t& state);
// The top 53 bits of the next output scaled into [0, 1).
double uniform_from_splitmix64(std::uint64_t& state);
// A standard normal deviate (the cosine branch of Box-Muller) from two outputs; the state
// advances by two increments per pair drawn, and pairs with u1 ≤ 1e-300 are drawn again.
double gaussian_from_splitmix64(std::uint64_t& state);

}  // namespace nv::math
