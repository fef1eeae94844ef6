// What the tests of the read-back reach: its deadline and a mapping failure on demand (set through
// the hooks of tests/hooks, never by the library itself).
#pragma once

#include <atomic>
#include <chrono>

namespace nv::gpu {

// How long a read-back waits for the device before the operation fails. Generous: a software
// adapter runs a large fused kernel for minutes; the wait exists so a device that never answers
// fails the call instead of hanging it.
inline constexpr std::chrono::milliseconds DEFAULT_READ_BACK_DEADLINE{std::chrono::minutes(30)};

namespace detail {
extern std::atomic<std::chrono::milliseconds> read_back_deadline;
// The next read-back reports its mapping as failed (then the flag clears).
extern std::atomic<bool> fail_next_mapping;
}  // namespace detail

}  // namespace nv::gpu
