// Bulk regions: small and large blocks start on a cache line and can be written end to end, a
// large block given up while as much is in use serves the next request of its size, and a size
// the system refuses is std::bad_alloc rather than a crash or a short block.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "core/bulk_region.hpp"

TEST(BulkRegion, BlocksStartAlignedAndHoldWhatWasAsked) {
  for (std::size_t bytes : {std::size_t{1}, std::size_t{100}, nv::BulkRegion::MAPPED_FROM_BYTES - 1,
                            nv::BulkRegion::MAPPED_FROM_BYTES, std::size_t{3} << 20}) {
    const auto region = nv::BulkRegion::create(bytes);
    ASSERT_NE(region, nullptr);
    EXPECT_GE(region->size(), bytes);
    const auto address = reinterpret_cast<std::uintptr_t>(region->data());
    EXPECT_EQ(address % 64, 0u) << bytes;
    std::memset(region->data(), 0x5a, bytes);
    EXPECT_EQ(static_cast<unsigned char>(region->data()[bytes - 1]), 0x5a);
  }
}

TEST(BulkRegion, ASizeTheSystemRefusesIsBadAlloc) {
  for (std::size_t bytes : {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max() / 2})
    EXPECT_THROW((void)nv::BulkRegion::create(bytes), std::bad_alloc) << bytes;
}

#if defined(__linux__)
TEST(BulkRegion, ALargeBlockGivenUpServesTheNextOfItsSize) {
  constexpr std::size_t BYTES = std::size_t{5} << 20;
  const auto in_use = nv::BulkRegion::create(BYTES);
  auto replaced = nv::BulkRegion::create(BYTES);
  std::memset(replaced->data(), 1, BYTES);
  const std::byte* kept = replaced->data();
  replaced.reset();  // as much is still in use: kept
  const auto next = nv::BulkRegion::create(BYTES);
  EXPECT_EQ(next->data(), kept);
  std::memset(next->data(), 2, BYTES);
  EXPECT_EQ(static_cast<unsigned char>(next->data()[BYTES - 1]), 2);
  EXPECT_NE(in_use->data(), next->data());
}
#endif
