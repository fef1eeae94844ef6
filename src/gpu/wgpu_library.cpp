#include "gpu/wgpu_library.hpp"

#include "core/environment.hpp"
#include "core/whole_file.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "log/log.hpp"

namespace nv::gpu {

namespace {

constexpr std::string_view TARGET = "norvane::gpu";

std::mutex candidates_mutex;
std::vector<std::string>& registered_candidates() {
  static std::vector<std::string> paths;
  return paths;
}

struct Loaded {
  WgpuApi api;
  std::string path;
  bool ok = false;
};

bool load_from(void* handle, WgpuApi& api) {
  bool complete = true;
#define NV_WGPU_LOAD(name)                                                      \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle, "wgpu" #name)); \
  complete = complete && api.name != nullptr;
  NV_WGPU_PROCS(NV_WGPU_LOAD)
#undef NV_WGPU_LOAD
  return complete;
}

// Why a named library cannot be handed to the loader, which opens and reads whatever the path
// names: a FIFO would block the process for ever (no signal ends the wait) and a device would
// be read without end. A bare name is searched for by the loader itself, and a path that does
// not exist is left to the loader to report.
std::optional<std::string> unloadable_path(const std::string& path) {
  if (path.find('/') == std::string::npos && path.find('\0') == std::string::npos) return std::nullopt;
  auto refusal = not_a_regular_file(path);
  if (!refusal || (refusal->kind == WholeFileError::Kind::Os && refusal->os_code == ENOENT)) return std::nullopt;
  return refusal->reason();
}

const Loaded& loaded() {
  static const Loaded value = [] {
    Loaded result;
    for (const std::string& path : wgpu_library_search_order()) {
      if (auto refusal = unloadable_path(path)) {
        NV_WARN(TARGET, "[norvane gpu] WebGPU library {} skipped: {}", path, *refusal);
        continue;
      }
      // RTLD_LOCAL keeps its symbols out of the global namespace, where another copy (the Python
      // `wgpu` package's) may live in the same process.
      void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) continue;
      if (!load_from(handle, result.api)) {
        NV_DEBUG(TARGET, "[norvane gpu] {} lacks WebGPU entry points; skipped", path);
        result.api = WgpuApi{};
        dlclose(handle);
        continue;
      }
      result.path = path;
      result.ok = true;
      NV_DEBUG(TARGET, "[norvane gpu] WebGPU library: {}", path);
      break;
    }
    return result;
  }();
  return value;
}

}  // namespace

void set_wgpu_library_candidates(std::vector<std::string> paths) {
  std::lock_guard lock(candidates_mutex);
  registered_candidates() = std::move(paths);
}

std::vector<std::string> wgpu_library_search_order() {
  if (auto chosen = env_get("NORVANE_WGPU_LIBRARY")) {
    // An empty value names no library (dlopen would hand back the main program).
    if (chosen->empty()) return {};
    return {*chosen};
  }
  std::vector<std::string> order;
  {
    std::lock_guard lock(candidates_mutex);
    order = registered_candidates();
  }
  order.emplace_back("libwgpu_native.so");
  return order;
}

const WgpuApi* wgpu_api() {
  const Loaded& value = loaded();
  return value.ok ? &value.api : nullptr;
}

std::string wgpu_library_path() { return loaded().path; }

}  // namespace nv::gpu
