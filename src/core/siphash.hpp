// SipHash-1-3 (one compression round, three finalisation rounds), the keyed hash Python uses
// for bytes and that hashable native records reproduce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nv {

std::uint64_t siphash13(std::uint64_t key0, std::uint64_t key1, std::span<const std::uint8_t> bytes);

}  // namespace nv
