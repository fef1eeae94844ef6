// The process's single GPU device: created on first use, kept until the process ends, or absent
// for the whole process when no usable adapter exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "gpu/adapter_choice.hpp"
#include "gpu/shader_sources.hpp"
#include "gpu/wgpu_library.hpp"

namespace nv::gpu {

struct GpuContext {
  const WgpuApi* api = nullptr;
  WGPUDevice device = nullptr;  // label "norvane_gpu"
  WGPUQueue queue = nullptr;
  bool shader_f64 = false;
  // The implementation's C API has no pipeline-cache object, so these stay empty (the
  // "no PIPELINE_CACHE" case); they are kept so the paths can fill them when one exists.
  std::optional<std::filesystem::path> pipeline_cache_path;
  std::optional<std::filesystem::path> shader_hash_path;
  AdapterInfo adapter;
  WGPULimits limits{};  // what the device was created with
  // How the double-single library forms exact products on this device, and whether the self-test
  // found the library exact with it (when false, double-single kernels are not offered).
  TwoProduct two_product = TwoProduct::Fma;
  bool double_single_exact = false;
};

// The process's context, or nullptr when the process has no GPU. The first call creates it;
// concurrent first callers wait for that call.
const GpuContext* gpu_context();

// The limits requested from an adapter: the standard defaults except three raised to the
// adapter's own values (storage buffers per stage, storage binding size, buffer size).
WGPULimits requested_limits(const WGPULimits& adapter);

// Runtime directory: XDG_RUNTIME_DIR is left alone when set; otherwise a private per-user
// directory under /tmp (mode 0700, owned by this user) is created and the variable set to it.
// Returns the directory in use, or none when none could be made safe.
std::optional<std::string> prepare_runtime_directory();

// Device errors that reached the uncaptured-error callback: a running count (a GPU operation
// compares it before and after its work) and the latest message.
std::uint64_t device_error_count();
std::string last_device_error();

}  // namespace nv::gpu
