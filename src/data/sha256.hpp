// SHA-256 (FIPS 180-4) content checksums, written as 64 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nv::data {

class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  std::array<std::uint8_t, 32> finish();

 private:
  void block(const std::uint8_t* chunk);
  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
};

std::string sha256_hex(std::string_view bytes);

// The checksum of a file of at most 33 554 432 bytes; nothing for a larger file or one that
// cannot be opened or read.
std::optional<std::string> file_checksum(const std::filesystem::path& path);

}  // namespace nv::data
