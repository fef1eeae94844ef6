/*
 * Computes SipHash-1-3 over a byte range and lays record fields out as the bytes that
 * FieldHasher::finish feeds to it. The result depends on the order of the add calls.
 */
#include "core/hash.hpp"

namespace nv {

namespace {

// Valid for b from 1 to 63; at 0 the right shift would be by 64, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

}  // namespace

std::uint64_t siphash13(const void* data, std::size_t size, std::uint64_t k0, std::uint64_t k1) {
  const auto* in = static_cast<const unsigned char*>(data);
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  std::size_t full = size - size % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    // Built from the highest byte down, which gives a little-endian word on any host.
    for (int j = 7; j >= 0; --j) m = (m << 8) | in[i + j];
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last word holds the low byte of the size on top and the 0 to 7 leftover bytes below it, so
  // inputs that differ only in trailing zero bytes still feed different words.
  std::uint64_t b = static_cast<std::uint64_t>(size) << 56;
  for (std::size_t j = 0; j < size % 8; ++j) b |= static_cast<std::uint64_t>(in[full + j]) << (8 * j);
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t fnv1a64(std::string_view bytes) { return Fnv1a64().add(bytes).finish(); }

FieldHasher& FieldHasher::add(std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<unsigned char>(value >> (8 * i)));
  return *this;
}

FieldHasher& FieldHasher::add(std::uint8_t value) {
  bytes_.push_back(value);
  return *this;
}

FieldHasher& FieldHasher::add(double value) {
  // Not idle: -0.0 compares equal to 0.0, so this clears its sign bit.
  if (value == 0.0) value = 0.0;
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return add(bits);
}

FieldHasher& FieldHasher::add_bytes(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
  return *this;
}

}  // namespace nv
