// The common builder of the Gauss-Jackson 8 propagation pipelines: one shader module and one
// compute pipeline on the shared GJ8 pipeline layout, entry point "gj8_propagate".
#pragma once

#include <string_view>

#include "gpu/gpu_context.hpp"

namespace nv::gpu {

// Creates the module "<label>_shader" from `source` and the pipeline "<label>_pipeline" with
// `layout`. With NORVANE_GPU_PROFILE set each step is timed and logged at debug level. Null when
// the device refused the text or the pipeline (the caller then does not take the work).
WGPUComputePipeline build_gj8_shader_source(const GpuContext& context, WGPUPipelineLayout layout,
                                            std::string_view label, std::string_view source);

// The same for any GJ8-family pipeline: module and pipeline labels, entry point, and the key the
// profile lines carry ("<timing_key>.create_shader_module", "<timing_key>.create_compute_pipeline").
WGPUComputePipeline build_gj8_pipeline(const GpuContext& context, WGPUPipelineLayout layout,
                                       std::string_view module_label, std::string_view pipeline_label,
                                       std::string_view entry_point, std::string_view source,
                                       std::string_view timing_key);

}  // namespace nv::gpu
