// What the tests of the SGP4 dispatch reach (through the hooks of tests/hooks only).
#pragma once

#include <atomic>
#include <cstdint>

namespace nv::gpu::detail {

// When non-zero, the per-buffer byte limit of the SGP4 dispatches instead of the device's (to
// drive a group through several dispatches with a small batch).
extern std::atomic<std::uint64_t> sgp4_dispatch_bytes;

}  // namespace nv::gpu::detail
