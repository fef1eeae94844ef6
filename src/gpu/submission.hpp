// One GPU operation: buffers in, compute passes in one encoder, one submission, blocking read-back.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "gpu/gpu_context.hpp"

namespace nv::gpu {

// Why a device path ended without results. NotTaken: decided before submission (no context, a
// kernel the device refused, buffers beyond its limits); the caller hands the work to its CPU path
// under Auto or reports the GPU unavailable under an explicit GPU request. DeviceError: the
// device failed after submission; the operation cannot complete and is reported as an error.
struct DeviceFailure {
  enum class Kind { NotTaken, DeviceError };
  Kind kind = Kind::NotTaken;
  std::string message;
};

template <class T>
using DeviceResult = std::expected<T, DeviceFailure>;

// The hand-over seam of every device path: the process's context, or NotTaken when there is no
// GPU, or when the path needs the double-single library and the device's self-test found it
// inexact, or when the calling work was asked to stop. Under Auto the caller then runs its CPU
// path; under an explicit GPU request it reports the GPU unavailable.
DeviceResult<const GpuContext*> device_for_path(bool needs_double_single);

struct DispatchFold {
  std::uint32_t groups_x = 1;
  std::uint32_t groups_y = 1;
  std::uint32_t dispatch_width = 256;  // items per row; item index = gid.y x width + gid.x
};

// N items in 256-item workgroups, each dimension within 65535 workgroups.
DispatchFold fold_dispatch_2d(std::uint64_t items);

// Whether buffers of these sizes fit the device, and `items` fits both the 32-bit item index of
// the kernels and the folded grid. A group that does not fit is not taken.
bool fits_device_limits(const GpuContext& context, std::span<const std::uint64_t> buffer_sizes, std::uint64_t items);

// A buffer released when it goes out of scope.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const WgpuApi* api, WGPUBuffer buffer, std::uint64_t size) : api_(api), buffer_(buffer), size_(size) {}
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  ~Buffer();
  WGPUBuffer get() const { return buffer_; }
  std::uint64_t size() const { return size_; }

 private:
  const WgpuApi* api_ = nullptr;
  WGPUBuffer buffer_ = nullptr;
  std::uint64_t size_ = 0;
};

Buffer create_input_buffer(const GpuContext& context, std::string_view label, std::span<const std::byte> bytes);
Buffer create_output_buffer(const GpuContext& context, std::string_view label, std::uint64_t size);
// An output buffer that starts with `bytes` (a kernel that must overwrite a sentinel).
Buffer create_output_buffer_holding(const GpuContext& context, std::string_view label,
                                    std::span<const std::byte> bytes);
Buffer create_staging_buffer(const GpuContext& context, std::string_view label, std::uint64_t size);
Buffer create_params_buffer(const GpuContext& context, std::string_view label, std::array<std::uint32_t, 4> fields);
// A uniform buffer holding `bytes` (a whole number of 16-byte rows).
Buffer create_uniform_buffer(const GpuContext& context, std::string_view label, std::span<const std::byte> bytes);

struct ComputePass {
  std::string label;
  WGPUComputePipeline pipeline = nullptr;
  WGPUBindGroupLayout layout = nullptr;
  std::string bind_group_label;
  std::vector<const Buffer*> bindings;  // binding i = bindings[i], whole
  DispatchFold fold;
  std::vector<WGPUBindGroup> later_groups;  // bound as groups 1, 2, ... (owned by the caller)
};

// A bind group over whole buffers (binding i = buffers[i]); the caller releases it.
WGPUBindGroup create_bind_group(const GpuContext& context, WGPUBindGroupLayout layout, std::string_view label,
                                std::span<const Buffer* const> buffers);

struct ReadBack {
  const Buffer* output = nullptr;
  const Buffer* staging = nullptr;
  std::uint64_t offset = 0;  // into `output`, a multiple of 4
};

// Seconds spent recording and submitting, waiting for the device, and copying the mapped results.
struct PassTimings {
  double record = 0;
  double wait = 0;
  double copy = 0;
};

// Records the passes in order in one encoder, copies each output into its staging buffer,
// submits once, waits for the device and returns each staging buffer's contents as 32-bit words.
DeviceResult<std::vector<std::vector<std::uint32_t>>> run_passes(const GpuContext& context,
                                                                 std::string_view encoder_label,
                                                                 std::span<const ComputePass> passes,
                                                                 std::span<const ReadBack> read_backs,
                                                                 PassTimings* timings = nullptr);

}  // namespace nv::gpu
