// What the tests of the association kernel reach (through the hooks of tests/hooks only).
#pragma once

#include <atomic>
#include <cstdint>

namespace nv::gpu::detail {

// When non-zero, the candidate capacity every run starts from instead of the standard one.
extern std::atomic<std::uint64_t> association_initial_max_results;

}  // namespace nv::gpu::detail
