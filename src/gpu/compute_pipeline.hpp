// Compute pipeline families: one kernel (or sibling kernels sharing a layout) compiled once per
// process on first request and kept until the process ends.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/gpu_context.hpp"

namespace nv::gpu {

enum class BindingKind { ReadOnlyStorage, ReadWriteStorage, Uniform };

struct PipelineEntry {
  std::string module_label;
  std::string source;  // assembled WGSL
  std::string pipeline_label;
  std::string entry_point;
};

// Everything a family is built from; a device path declares one and hands it to a FamilyCell.
struct FamilyLayout {
  std::string bind_group_layout_label;
  std::vector<BindingKind> bindings;  // group 0, binding numbers from 0 in order
  std::string pipeline_layout_label;
  std::vector<PipelineEntry> pipelines;
};

// Owns its handles; the process keeps built families until it ends.
struct ComputeFamily {
  const WgpuApi* api = nullptr;
  WGPUBindGroupLayout layout = nullptr;
  WGPUPipelineLayout pipeline_layout = nullptr;
  std::vector<WGPUComputePipeline> pipelines;  // in the order of the desc
  ComputeFamily() = default;
  ComputeFamily(const ComputeFamily&) = delete;
  ComputeFamily& operator=(const ComputeFamily&) = delete;
  ~ComputeFamily();
};

// Builds a family; none when the device reported an error while compiling (the caller then does
// not take the work: a kernel the device refuses is a reason to stay on the CPU, not to crash).
std::unique_ptr<ComputeFamily> build_family(const GpuContext& context, const FamilyLayout& desc);

// A process-wide once-cell for one family: the first request builds it (concurrent first requests
// wait), later ones read it; a failed first build is not retried.
class FamilyCell {
 public:
  using Make = FamilyLayout (*)(const GpuContext&);
  explicit constexpr FamilyCell(Make make) : make_(make) {}
  const ComputeFamily* get(const GpuContext& context);

 private:
  Make make_;
  std::once_flag once_;
  std::unique_ptr<ComputeFamily> family_;
};

}  // namespace nv::gpu
