// Local search skips the trials that cannot fit; the result is the same as the plain scan's.
// Tests turn the skipping off to compare the two.
#pragma once

#include <atomic>

namespace nv::detail {

extern std::atomic<bool> local_search_pruning;

}  // namespace nv::detail
