// What the tests of the conjunction screens reach (through the hooks of tests/hooks only).
#pragma once

#include <atomic>
#include <cstdint>

namespace nv::gpu::detail {

// When non-zero, the results-buffer cap in records instead of the device's.
extern std::atomic<std::uint32_t> conjunction_result_cap;
// When non-zero, the capacity every screen starts from instead of its standard one.
extern std::atomic<std::uint32_t> conjunction_initial_max_results;
// The next read-back of records gives its first record a member index past the population.
extern std::atomic<bool> conjunction_corrupt_next_index;
// The next dispatch binds a map-read buffer as its knots, which the device refuses.
extern std::atomic<bool> conjunction_wrong_binding;

}  // namespace nv::gpu::detail
