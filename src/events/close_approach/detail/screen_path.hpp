// What the tests of the population screens reach (through the hooks of tests/hooks only).
#pragma once

#include <atomic>

namespace nv::detail {

// When set, the pair screens scan every pair on its own instead of through the spatial index of
// the common grid: the reference the indexed screen must agree with.
extern std::atomic<bool> scan_every_pair;

}  // namespace nv::detail
