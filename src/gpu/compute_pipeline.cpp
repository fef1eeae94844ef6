/*
 * Turns a declarative layout into compiled compute handles: build_family makes one bind group
 * layout, one pipeline layout on top of it and then a pipeline for each entry, so sibling kernels
 * share their bindings. Failure is judged by comparing the device error count before and after the
 * calls, plus a check for null pipelines. FamilyCell::get wraps this in a once-flag and hands out
 * a borrowed pointer that the cell keeps owning.
 */
#include "gpu/compute_pipeline.hpp"

#include "gpu/pipeline_cache.hpp"

namespace nv::gpu {

namespace {

WGPUStringView view_of(std::string_view text) { return WGPUStringView{text.data(), text.size()}; }

WGPUBufferBindingType binding_type(BindingKind kind) {
  switch (kind) {
    case BindingKind::ReadOnlyStorage:
      return WGPUBufferBindingType_ReadOnlyStorage;
    case BindingKind::ReadWriteStorage:
      return WGPUBufferBindingType_Storage;
    case BindingKind::Uniform:
      return WGPUBufferBindingType_Uniform;
  }
  // Reached just for a value outside the enumerators.
  return WGPUBufferBindingType_Storage;
}

}  // namespace

// A null api means building never began. Each handle is checked because a build that failed
// partway is destroyed through here too.
ComputeFamily::~ComputeFamily() {
  if (api == nullptr) return;
  for (WGPUComputePipeline pipeline : pipelines)
    if (pipeline != nullptr) api->ComputePipelineRelease(pipeline);
  if (pipeline_layout != nullptr) api->PipelineLayoutRelease(pipeline_layout);
  if (layout != nullptr) api->BindGroupLayoutRelease(layout);
}

std::unique_ptr<ComputeFamily> build_family(const GpuContext& context, const FamilyLayout& desc) {
  const WgpuApi& api = *context.api;
  // Taken before the first create call, so an error raised by any step below shows as a difference
  // at the end.
  const std::uint64_t errors_before = device_error_count();
  auto family = std::make_unique<ComputeFamily>();
  family->api = &api;

  std::vector<WGPUBindGroupLayoutEntry> entries;
  for (std::size_t i = 0; i < desc.bindings.size(); ++i) {
    WGPUBindGroupLayoutEntry entry = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    entry.binding = static_cast<std::uint32_t>(i);
    entry.visibility = WGPUShaderStage_Compute;
    entry.buffer.type = binding_type(desc.bindings[i]);
    entries.push_back(entry);
  }
  WGPUBindGroupLayoutDescriptor layout = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  layout.label = view_of(desc.bind_group_layout_label);
  layout.entryCount = entries.size();
  // The descriptor borrows the vector's storage, so it is filled in after the last push_back,
  // which might have moved the entries.
  layout.entries = entries.data();
  family->layout = api.DeviceCreateBindGroupLayout(context.device, &layout);

  WGPUPipelineLayoutDescriptor pipeline_layout = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
  pipeline_layout.label = view_of(desc.pipeline_layout_label);
  pipeline_layout.bindGroupLayoutCount = 1;
  pipeline_layout.bindGroupLayouts = &family->layout;
  family->pipeline_layout = api.DeviceCreatePipelineLayout(context.device, &pipeline_layout);

  for (const PipelineEntry& pipeline : desc.pipelines) {
    WGPUShaderSourceWGSL wgsl = WGPU_SHADER_SOURCE_WGSL_INIT;
    wgsl.code = view_of(pipeline.source);
    WGPUShaderModuleDescriptor module_descriptor = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
    module_descriptor.nextInChain = &wgsl.chain;
    module_descriptor.label = view_of(pipeline.module_label);
    WGPUShaderModule module = api.DeviceCreateShaderModule(context.device, &module_descriptor);

    WGPUComputePipelineDescriptor descriptor = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
    descriptor.label = view_of(pipeline.pipeline_label);
    descriptor.layout = family->pipeline_layout;
    descriptor.compute.module = module;
    descriptor.compute.entryPoint = view_of(pipeline.entry_point);
    family->pipelines.push_back(api.DeviceCreateComputePipeline(context.device, &descriptor));
    // The pipeline keeps what it needs from the module, so this reference can go at once.
    if (module != nullptr) api.ShaderModuleRelease(module);
  }
  // Validation errors arrive through the uncaptured-error callback while the calls run.
  api.DevicePoll(context.device, 0, nullptr);
  // Returning null here destroys `family`, which releases whatever was created.
  if (device_error_count() != errors_before) return nullptr;
  for (WGPUComputePipeline pipeline : family->pipelines)
    if (pipeline == nullptr) return nullptr;
  save_pipeline_cache(context);
  return family;
}

const ComputeFamily* FamilyCell::get(const GpuContext& context) {
  // Later calls ignore their context argument. A null result also completes the once-flag, so the
  // refusal sticks.
  std::call_once(once_, [&] { family_ = build_family(context, make_(context)); });
  return family_.get();
}

}  // namespace nv::gpu
