#include "config/gpu_thresholds.hpp"

#include <mutex>

#include "data/data_dir.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"

namespace nv::config {

namespace {
constexpr const char* kTarget = "norvane::config";
}

const GPUThresholds* gpu_thresholds_config() {
  const auto& config = config_file();
  if (!config || !config->gpu) {
    static std::once_flag warned_missing;
    std::call_once(warned_missing, [] {
      NV_WARN(kTarget,
              "GPU threshold config not found at {}. Using hardcoded defaults. Run `norvane tune-gpu` to generate "
              "optimized thresholds for your hardware.",
              data::path_text(config_file_path()));
    });
    return nullptr;
  }
  const GPUThresholds& gpu = *config->gpu;
  if (gpu.benchmarked_thread_count) {
    const auto current = nv::parallel::thread_count();
    if (current != *gpu.benchmarked_thread_count) {
      static std::once_flag warned_mismatch;
      std::call_once(warned_mismatch, [&] {
        NV_WARN(kTarget,
                "Current thread count ({}) differs from benchmarked thread count ({}). GPU thresholds may be "
                "inaccurate. Re-run `norvane tune-gpu` for optimal results.",
                current, *gpu.benchmarked_thread_count);
      });
    }
  }
  return &gpu;
}

}  // namespace nv::config
