// What the two halves of the batch (the CPU chunks in batch_sgp4.cpp, the device groups in
// batch_sgp4_gpu.cpp) share beyond the public interface.
#pragma once

namespace nv::sgp4::detail {

// One target for the batch's log lines, whichever half writes them.
inline constexpr const char* LOG_TARGET = "norvane::propagation::sgp4_batch";

}  // namespace nv::sgp4::detail
