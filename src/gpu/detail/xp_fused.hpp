// What the tests of the fused SGP4-XP dispatch reach (through the hooks of tests/hooks only).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "gpu/xp_fused_gpu/xp_fused_dispatch.hpp"

namespace nv::gpu::detail {

// When non-zero, the per-buffer byte limit of the chunking instead of the device's (to drive
// several chunks with a small batch).
extern std::atomic<std::uint64_t> xp_fused_chunk_bytes;
// The next fused dispatch binds a map-read buffer as its seed rows, which the device refuses.
extern std::atomic<bool> xp_fused_wrong_binding;
// The timings of the latest fused batch that completed (for the benchmark).
extern std::mutex xp_fused_timings_mutex;
extern XpFusedTimings xp_fused_last_timings;

}  // namespace nv::gpu::detail
