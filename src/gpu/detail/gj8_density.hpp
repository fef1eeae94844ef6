// What the tests of the density-table pass reach (through the hooks of tests/hooks only).
#pragma once

#include <atomic>
#include <cstdint>

namespace nv::gpu::detail {

// The widest row of workgroups the density pass dispatches (65535, the dimension limit, in use);
// a narrower one drives the two-dimensional fold with a small table.
extern std::atomic<std::uint32_t> gj8_density_fold_width;

}  // namespace nv::gpu::detail
