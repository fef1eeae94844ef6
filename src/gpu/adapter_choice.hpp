// Which adapter the process's device is created on, and what is asked of it. Plain data in, plain
// data out: the WebGPU calls that fill these records live in gpu_context.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv::gpu {

enum class DeviceType { DiscreteGpu, IntegratedGpu, VirtualGpu, Other, Cpu };
enum class Backend { Vulkan, Metal, Dx12, Gl, BrowserWebGpu, Noop };

std::string_view device_type_name(DeviceType type);
std::string_view backend_name(Backend backend);

struct AdapterInfo {
  std::string name;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  DeviceType device_type = DeviceType::Other;
  std::string driver;
  std::string driver_info;
  Backend backend = Backend::Noop;
};

// What the caller lets through besides real GPUs. Software adapters (a Vulkan device that runs on
// the CPU, such as Mesa's lavapipe) are refused unless NORVANE_GPU_ALLOW_SOFTWARE is set to a
// non-empty value other than "0": they are correct but slow, so a user must ask for them; the
// tests ask, so the device paths really run on machines without a GPU.
bool software_adapters_allowed();

// NORVANE_GPU_ADAPTER as a name filter: none when unset or not UTF-8.
std::optional<std::string> adapter_name_filter();

bool accept_adapter(const AdapterInfo& adapter, const std::optional<std::string>& name_filter, bool allow_software);

// (device-type rank, backend rank), lower is better.
std::pair<std::int32_t, std::int32_t> adapter_rank_key(const AdapterInfo& adapter);

// Filters (logging each refused CPU adapter) and ranks the adapters; the index of the chosen one
// in `adapters`, or none (with the warn line when a filter matched nothing).
std::optional<std::size_t> choose_adapter(const std::vector<AdapterInfo>& adapters,
                                          const std::optional<std::string>& name_filter, bool allow_software);

// The "[norvane gpu] selected adapter: ..." line.
std::string selected_adapter_line(const AdapterInfo& adapter);

struct FeatureRequest {
  bool shader_f64 = false;
  bool pipeline_cache = false;
};
// Each feature is requested exactly when the adapter offers it.
FeatureRequest requested_features(bool offers_shader_f64, bool offers_pipeline_cache);
std::string features_line(const FeatureRequest& request);

// Defaults of the WebGPU standard that the dispatch checks rely on.
inline constexpr std::uint32_t MAX_COMPUTE_WORKGROUPS_PER_DIMENSION = 65535;

}  // namespace nv::gpu
