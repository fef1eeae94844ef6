// The packed 0.25-degree land raster (land_mask_raster.cpp, written by scripts/make_land_mask.R):
// 720 rows of 1440 cells, row 0 at the south pole and column 0 at −180 degrees, one bit per cell
// (1 = land), row-major, the most significant bit of each byte first.
#pragma once

#include <array>
#include <cstddef>

namespace nv::detail {

inline constexpr std::size_t LAND_MASK_ROWS = 720;
inline constexpr std::size_t LAND_MASK_COLUMNS = 1440;
inline constexpr std::size_t LAND_MASK_BYTES = LAND_MASK_ROWS * LAND_MASK_COLUMNS / 8;

extern const std::array<unsigned char, LAND_MASK_BYTES> LAND_MASK_RASTER;

}  // namespace nv::detail
