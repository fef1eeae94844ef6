// The host halves of the device conjunction screens: the tile-pair numbering the all-pairs kernel
// decodes (mirrored there line for line) and the knot-major scatter of the packed knots.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "events/close_approach/gpu_screens.hpp"
#include "gpu/conjunction_screen/conjunction_screen.hpp"

namespace nv {
namespace {

using gpu::conjunction_tile_count;
using gpu::conjunction_tile_pair_count;
using gpu::decode_tile_pair;
using gpu::tile_row_start;

// The triangle enumerated row by row, as the kernel's numbering is defined.
std::vector<std::pair<std::uint32_t, std::uint32_t>> enumerated(std::uint32_t n) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t row = 0; row < n; ++row)
    for (std::uint32_t column = row; column < n; ++column) pairs.emplace_back(row, column);
  return pairs;
}

TEST(ConjunctionTilePairs, DecodeEnumeratesTheUpperTriangleRowByRow) {
  for (std::uint32_t n : {1u, 2u, 3u, 4u, 7u, 20u, 33u}) {
    const auto pairs = enumerated(n);
    ASSERT_EQ(conjunction_tile_pair_count(n), pairs.size()) << n;
    for (std::uint32_t index = 0; index < pairs.size(); ++index)
      EXPECT_EQ(decode_tile_pair(index, n), pairs[index]) << "n " << n << " index " << index;
  }
}

TEST(ConjunctionTilePairs, FiveHundredThirteenSatellitesEndOnTheSecondDiagonalTile) {
  // Two tiles: (0,0), (0,1), (1,1); the last is never read as (0,2), a tile past the population.
  ASSERT_EQ(conjunction_tile_count(513), 2u);
  ASSERT_EQ(conjunction_tile_pair_count(2), 3u);
  EXPECT_EQ(decode_tile_pair(2, 2), std::make_pair(1u, 1u));
  EXPECT_EQ(decode_tile_pair(1, 2), std::make_pair(0u, 1u));
  EXPECT_EQ(conjunction_tile_count(512), 1u);
  EXPECT_EQ(conjunction_tile_count(1), 1u);
}

TEST(ConjunctionTilePairs, RowStartsStayExactAtTheLargestTriangleThatFits) {
  // T (T + 1) / 2 fits 32 bits up to T = 92 681, where row (2T - row + 1) itself does not: the
  // halving must fall on the even factor before the product.
  const std::uint32_t n = 92'681;
  ASSERT_LE(conjunction_tile_pair_count(n), 0xFFFFFFFFull);
  ASSERT_GT(conjunction_tile_pair_count(n + 1), 0xFFFFFFFFull);
  for (std::uint32_t row = 0; row < n; ++row) {
    const std::uint64_t exact = static_cast<std::uint64_t>(row) * (2ull * n - row + 1) / 2;
    ASSERT_EQ(tile_row_start(row, n), exact) << row;
    // The first and last pair of every row decode to that row.
    ASSERT_EQ(decode_tile_pair(static_cast<std::uint32_t>(exact), n), std::make_pair(row, row)) << row;
    const std::uint64_t last = exact + (n - row) - 1;
    ASSERT_EQ(decode_tile_pair(static_cast<std::uint32_t>(last), n), std::make_pair(row, n - 1)) << row;
  }
  EXPECT_EQ(tile_row_start(n, n), conjunction_tile_pair_count(n));
}

TEST(ConjunctionKnots, ScatterPutsOneKnotOfEverySatelliteSideBySide) {
  // Satellite s, knot k, component c holds 100 s + 10 k + c.
  std::vector<ScreeningKnots> satellites;
  for (int s = 0; s < 3; ++s) {
    ScreeningKnots knots{{}, 60.0, 2, ModifiedJulianDate{}};
    for (int k = 0; k < 2; ++k)
      for (int c = 0; c < 6; ++c) knots.knots.push_back(static_cast<float>(100 * s + 10 * k + c));
    satellites.push_back(std::move(knots));
  }
  const std::vector<float> scattered = scatter_knots_knot_major(satellites, 2);
  ASSERT_EQ(scattered.size(), 36u);
  for (int s = 0; s < 3; ++s)
    for (int k = 0; k < 2; ++k)
      for (int c = 0; c < 6; ++c) EXPECT_EQ(scattered[(k * 3 + s) * 6 + c], 100 * s + 10 * k + c);
}

}  // namespace
}  // namespace nv
