/*
 * Turns WGSL text into a compute pipeline, with optional timing of the two creation steps.
 * build_gj8_shader_source derives the labels and fixes the entry point, then leaves the work to
 * build_gj8_pipeline. That function compares the device's error count before and after, because a
 * refused shader shows up there and not necessarily as a null handle.
 */
#include "gpu/gj8_gpu/gj8_pipeline.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "core/environment.hpp"
#include "log/log.hpp"

namespace nv::gpu {

namespace {

constexpr std::string_view LOG_TARGET = "norvane::gpu::gj8_gpu";

// Points at the caller's characters without copying them, so the text must outlive the API call
// that receives the view.
WGPUStringView view_of(std::string_view text) { return WGPUStringView{text.data(), text.size()}; }

// Times one step when NORVANE_GPU_PROFILE is present as it starts.
class StepTimer {
 public:
  StepTimer() {
    if (env_get("NORVANE_GPU_PROFILE").has_value()) started_ = std::chrono::steady_clock::now();
  }
  void log(std::string_view label, std::string_view step) const {
    if (!started_) return;
    NV_DEBUG(LOG_TARGET, "[gj8_gpu] {}.{} = {:.3f} s", label, step,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - *started_).count());
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> started_;
};

}  // namespace

WGPUComputePipeline build_gj8_shader_source(const GpuContext& context, WGPUPipelineLayout layout,
                                            std::string_view label, std::string_view source) {
  // The joined label strings are temporaries that live until this call returns, which is long
  // enough for the views taken of them inside.
  return build_gj8_pipeline(context, layout, std::string(label) + "_shader", std::string(label) + "_pipeline",
                            "gj8_propagate", source, label);
}

WGPUComputePipeline build_gj8_pipeline(const GpuContext& context, WGPUPipelineLayout layout,
                                       std::string_view module_label, std::string_view pipeline_label,
                                       std::string_view entry_point, std::string_view source,
                                       std::string_view timing_key) {
  const WgpuApi& api = *context.api;
  // Read before the module is created, so that errors from either creation step count against this
  // build.
  const std::uint64_t errors_before = device_error_count();

  const StepTimer module_timer;
  WGPUShaderSourceWGSL wgsl = WGPU_SHADER_SOURCE_WGSL_INIT;
  wgsl.code = view_of(source);
  WGPUShaderModuleDescriptor module_descriptor = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
  module_descriptor.nextInChain = &wgsl.chain;
  module_descriptor.label = view_of(module_label);
  WGPUShaderModule module = api.DeviceCreateShaderModule(context.device, &module_descriptor);
  module_timer.log(timing_key, "create_shader_module");

  const StepTimer pipeline_timer;
  WGPUComputePipelineDescriptor descriptor = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  descriptor.label = view_of(pipeline_label);
  descriptor.layout = layout;
  descriptor.compute.module = module;
  descriptor.compute.entryPoint = view_of(entry_point);
  WGPUComputePipeline pipeline = api.DeviceCreateComputePipeline(context.device, &descriptor);
  pipeline_timer.log(timing_key, "create_compute_pipeline");
  // The pipeline holds what it needs of the module, so this reference can go whether or not the
  // build succeeded.
  if (module != nullptr) api.ShaderModuleRelease(module);

  // Validation errors arrive through the uncaptured-error callback while the calls run.
  api.DevicePoll(context.device, 0, nullptr);
  // A non-null handle may still stand for an invalid pipeline; it is released here so that callers
  // get either a usable pipeline or null.
  if (device_error_count() != errors_before || pipeline == nullptr) {
    if (pipeline != nullptr) api.ComputePipelineRelease(pipeline);
    return nullptr;
  }
  return pipeline;
}

}  // namespace nv::gpu
