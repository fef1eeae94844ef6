// Hashes whose values are part of the Python surface and must not change between builds:
// SipHash-1-3 (the keyed hash CPython uses for bytes) and 64-bit FNV-1a.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace nv {

std::uint64_t siphash13(const void* data, std::size_t size, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

std::uint64_t fnv1a64(std::string_view bytes);

// 64-bit FNV-1a fed in pieces: the hash of the concatenated pieces, without building it.
class Fnv1a64 {
 public:
  Fnv1a64& add(std::string_view bytes) {
    for (unsigned char c : bytes) {
      hash_ ^= c;
      hash_ *= 0x100000001b3ULL;
    }
    return *this;
  }
  Fnv1a64& add(unsigned char byte) { return add(std::string_view(reinterpret_cast<const char*>(&byte), 1)); }
  std::uint64_t finish() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// Accumulates record fields in order (little-endian bytes) for a SipHash-1-3 with zero keys.
// Floats contribute their bit pattern, with -0.0 folded onto 0.0 so that equal values hash alike.
class FieldHasher {
 public:
  FieldHasher& add(std::uint64_t value);
  FieldHasher& add(std::int64_t value) { return add(static_cast<std::uint64_t>(value)); }
  FieldHasher& add(std::uint8_t value);
  FieldHasher& add(double value);
  FieldHasher& add_bytes(const void* data, std::size_t size);
  std::uint64_t finish() const { return siphash13(bytes_.data(), bytes_.size()); }

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace nv
