// What the tests of the device creation reach: the deadline of the device request, a device that
// never answers, and an adapter that reads as lacking 64-bit shader floats (set through the hooks
// of tests/hooks, never by the library itself).
#pragma once

#include <atomic>
#include <chrono>

namespace nv::gpu {

// How long the context waits for the adapter to hand over its device before the process goes on
// without a GPU. The implementation answers at once in practice; the wait exists so that one that
// never answers leaves the process on its CPU paths instead of hanging its first GPU caller.
inline constexpr std::chrono::milliseconds DEFAULT_DEVICE_REQUEST_DEADLINE{std::chrono::minutes(2)};

namespace detail {
extern std::atomic<std::chrono::milliseconds> device_request_deadline;
// The wait treats the device request as unanswered (a device that arrives is released).
extern std::atomic<bool> ignore_device_answer;
// The chosen adapter reads as offering no 64-bit shader floats.
extern std::atomic<bool> hide_shader_f64;
}  // namespace detail

}  // namespace nv::gpu
