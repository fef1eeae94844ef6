// The WebGPU implementation, loaded at run time so that the module imports and works without it:
// a missing library means the process has no GPU.
#pragma once

#include <string>
#include <vector>

#include <wgpu.h>

namespace nv::gpu {

// clang-format off
#define NV_WGPU_PROCS(X)                                                                                       \
  X(CreateInstance) X(InstanceRelease) X(InstanceProcessEvents) X(InstanceEnumerateAdapters)                 \
  X(AdapterGetInfo) X(AdapterInfoFreeMembers) X(AdapterHasFeature) X(AdapterGetLimits) X(AdapterRequestDevice) \
  X(AdapterRelease) X(DeviceGetQueue) X(DeviceRelease) X(DevicePoll) X(DeviceCreateShaderModule)              \
  X(DeviceCreateBindGroupLayout) X(DeviceCreatePipelineLayout) X(DeviceCreateComputePipeline)                 \
  X(DeviceCreateBuffer) X(DeviceCreateBindGroup) X(DeviceCreateCommandEncoder) X(QueueWriteBuffer)            \
  X(QueueSubmit) X(QueueRelease) X(CommandEncoderBeginComputePass) X(CommandEncoderCopyBufferToBuffer)        \
  X(CommandEncoderFinish) X(CommandEncoderRelease) X(CommandBufferRelease) X(ComputePassEncoderSetPipeline)   \
  X(ComputePassEncoderSetBindGroup) X(ComputePassEncoderDispatchWorkgroups) X(ComputePassEncoderEnd)          \
  X(ComputePassEncoderRelease) X(BufferMapAsync) X(BufferGetConstMappedRange) X(BufferUnmap) X(BufferRelease) \
  X(ShaderModuleRelease) X(BindGroupLayoutRelease) X(PipelineLayoutRelease) X(ComputePipelineRelease)         \
  X(BindGroupRelease)
// clang-format on

// Entry points of the loaded library; every member is set when the table exists.
struct WgpuApi {
#define NV_WGPU_MEMBER(name) decltype(&::wgpu##name) name = nullptr;
  NV_WGPU_PROCS(NV_WGPU_MEMBER)
#undef NV_WGPU_MEMBER
};

// Where to look for the library, in this order: the path in NORVANE_WGPU_LIBRARY alone when that
// variable is set (so a test or a user can also point it at nothing); otherwise the candidates
// registered below (the Python package passes the `wgpu` package's copy), then the dynamic
// loader's own search for "libwgpu_native.so".
void set_wgpu_library_candidates(std::vector<std::string> paths);
std::vector<std::string> wgpu_library_search_order();

// The table, loaded on first use; nullptr when no candidate loads or one lacks an entry point.
// The library stays loaded for the life of the process.
const WgpuApi* wgpu_api();

// The path that was loaded, empty without a library.
std::string wgpu_library_path();

}  // namespace nv::gpu
