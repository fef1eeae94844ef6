/*
 * Picks one graphics adapter from a list and words the log lines about the choice. choose_adapter
 * drops the entries that accept_adapter refuses, orders the rest by adapter_rank_key and returns
 * an index into the caller's list. The name filter and the software permission are plain
 * arguments; two small functions read them from the environment, so the choice itself can be run
 * on made-up lists.
 */
#include "gpu/adapter_choice.hpp"

#include "core/environment.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "log/log.hpp"

namespace nv::gpu {

namespace {

constexpr std::string_view TARGET = "norvane::gpu";
// The worst possible rank, so such an entry is chosen only when nothing better was accepted.
constexpr std::int32_t LAST = INT32_MAX;

// Reads the sequence length from the lead byte, then checks that the bytes after it are
// continuation bytes. For C3 A9 the lead gives one extra byte, and A9 & C0 is 80, so the pair
// passes.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t extra = lead < 0x80           ? 0
                              : (lead >> 5) == 0x6  ? 1
                              : (lead >> 4) == 0xE  ? 2
                              : (lead >> 3) == 0x1E ? 3
                                                    : 9;
    // Rejects an invalid lead byte (9) or a sequence cut off by the end of the text: a lone C3 has
    // i + extra = 1 and size 1, so it fails. For ASCII the added 1 makes the test false, so the
    // scan goes on.
    if (extra == 9 || i + extra >= text.size() + (extra == 0)) return extra == 0;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::string_view device_type_name(DeviceType type) {
  switch (type) {
    case DeviceType::DiscreteGpu:
      return "DiscreteGpu";
    case DeviceType::IntegratedGpu:
      return "IntegratedGpu";
    case DeviceType::VirtualGpu:
      return "VirtualGpu";
    case DeviceType::Other:
      return "Other";
    case DeviceType::Cpu:
      return "Cpu";
  }
  // Reached only by a value outside the enumerators.
  return "Other";
}

std::string_view backend_name(Backend backend) {
  switch (backend) {
    case Backend::Vulkan:
      return "Vulkan";
    case Backend::Metal:
      return "Metal";
    case Backend::Dx12:
      return "Dx12";
    case Backend::Gl:
      return "Gl";
    case Backend::BrowserWebGpu:
      return "BrowserWebGpu";
    case Backend::Noop:
      return "Noop";
  }
  return "Noop";
}

bool software_adapters_allowed() {
  const auto value = env_get("NORVANE_GPU_ALLOW_SOFTWARE");
  // Only the exact text "0" turns it off; "00" or "false" counts as permission.
  return value && !value->empty() && *value != "0";
}

std::optional<std::string> adapter_name_filter() {
  auto value = env_get("NORVANE_GPU_ADAPTER");
  if (!value || !valid_utf8(value->c_str())) return std::nullopt;
  return value;
}

bool accept_adapter(const AdapterInfo& adapter, const std::optional<std::string>& name_filter, bool allow_software) {
  // Tested before the name, so a filter that names a CPU adapter does not let it through by
  // itself.
  if (adapter.device_type == DeviceType::Cpu && !allow_software) {
    NV_INFO(TARGET, "GPU: rejecting CPU/software adapter {} ({})", adapter.name, backend_name(adapter.backend));
    return false;
  }
  // A case-sensitive substring match; an empty filter matches every name.
  return !name_filter || adapter.name.find(*name_filter) != std::string::npos;
}

// Pairs compare by their first member, so the backend only breaks ties between equal device types:
// a discrete GPU on Gl, (0, 2), beats an integrated one on Vulkan, (1, 0).
std::pair<std::int32_t, std::int32_t> adapter_rank_key(const AdapterInfo& adapter) {
  std::int32_t type_rank = LAST;
  switch (adapter.device_type) {
    case DeviceType::DiscreteGpu:
      type_rank = 0;
      break;
    case DeviceType::IntegratedGpu:
      type_rank = 1;
      break;
    case DeviceType::VirtualGpu:
      type_rank = 2;
      break;
    case DeviceType::Other:
      type_rank = 3;
      break;
    case DeviceType::Cpu:
      type_rank = LAST;
      break;
  }
  std::int32_t backend_rank = LAST;
  switch (adapter.backend) {
    // Equal ranks leave the choice between these two to the order of the input list.
    case Backend::Vulkan:
    case Backend::Metal:
      backend_rank = 0;
      break;
    case Backend::Dx12:
      backend_rank = 1;
      break;
    case Backend::Gl:
      backend_rank = 2;
      break;
    case Backend::BrowserWebGpu:
      backend_rank = 3;
      break;
    case Backend::Noop:
      backend_rank = LAST;
      break;
  }
  return {type_rank, backend_rank};
}

std::optional<std::size_t> choose_adapter(const std::vector<AdapterInfo>& adapters,
                                          const std::optional<std::string>& name_filter, bool allow_software) {
  // Holds indices, not copies, so that the result still refers to the caller's vector after
  // sorting.
  std::vector<std::size_t> accepted;
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    if (accept_adapter(adapters[i], name_filter, allow_software)) accepted.push_back(i);
  }
  if (accepted.empty()) {
    // Also reached when the named adapter exists but was refused as a CPU device. Without a filter
    // the empty result is returned without a warning.
    if (name_filter) {
      NV_WARN(TARGET, "GPU: NORVANE_GPU_ADAPTER={} matched no real GPU adapter; falling back to no-GPU", *name_filter);
    }
    return std::nullopt;
  }
  // The stable sort lets the adapter listed first win among equal keys.
  std::stable_sort(accepted.begin(), accepted.end(), [&](std::size_t a, std::size_t b) {
    return adapter_rank_key(adapters[a]) < adapter_rank_key(adapters[b]);
  });
  return accepted.front();
}

std::string selected_adapter_line(const AdapterInfo& adapter) {
  // The vendor id is padded to four hexadecimal digits: 4098 prints as 0x1002 and 106 as 0x006a.
  return fmt::format("[norvane gpu] selected adapter: {} ({}, {}, vendor=0x{:04x}, driver={} {})", adapter.name,
                     backend_name(adapter.backend), device_type_name(adapter.device_type), adapter.vendor_id,
                     adapter.driver, adapter.driver_info);
}

FeatureRequest requested_features(bool offers_shader_f64, bool offers_pipeline_cache) {
  // Filled by position; both members are bool, so swapped arguments would still compile.
  return FeatureRequest{offers_shader_f64, offers_pipeline_cache};
}

std::string features_line(const FeatureRequest& request) {
  return fmt::format("[norvane gpu] features: SHADER_F64={} PIPELINE_CACHE={}",
                     request.shader_f64 ? "enabled" : "unavailable",
                     request.pipeline_cache ? "enabled" : "unavailable");
}

}  // namespace nv::gpu
