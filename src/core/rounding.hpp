// Whole nanoseconds from a floating offset read out of a reference table.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace nv {

// Magnitude bound of a table offset: 2^62 ns, about 146 years.
inline constexpr double MAX_TABLE_OFFSET_NS = 0x1p62;

// `nanoseconds` rounded to the nearest integer, halves away from zero. Real offsets are a few
// seconds; a damaged table can hold anything, so NaN gives 0 and larger magnitudes stop at
// MAX_TABLE_OFFSET_NS, which keeps a time of day plus or minus the offset within 64 bits.
inline std::int64_t round_table_offset_ns(double nanoseconds) {
  if (std::isnan(nanoseconds)) return 0;
  return static_cast<std::int64_t>(std::round(std::clamp(nanoseconds, -MAX_TABLE_OFFSET_NS, MAX_TABLE_OFFSET_NS)));
}

}  // namespace nv
