// The exact hard-band search searches again only the cells a placement can change; the result
// is the same as searching every cell again. Tests turn the narrowing off to compare the two.
#pragma once

#include <atomic>

namespace nv::detail {

extern std::atomic<bool> hard_band_narrow_refresh;

}  // namespace nv::detail
