/*
 * Decides from which work size on the GPU is preferred. Both public threshold functions first ask
 * gpu_thresholds_config() for the configured table and compute a value from the machine's
 * parallelism only when it returns null. The warnings it logs never change the number returned.
 */
#include "config/gpu_thresholds.hpp"

#include <mutex>

#include "data/data_dir.hpp"
#include "log/log.hpp"
#include "parallel/available_cpus.hpp"
#include "parallel/pool.hpp"

namespace nv::config {

namespace {

constexpr const char* LOG_TARGET = "norvane::config";

// ceil(sqrt(n)) in integers, without floating-point rounding at perfect squares.
std::uint64_t ceil_sqrt(std::uint64_t n) {
  // Counts up to the first r whose square reaches n: 9 gives 3, 10 gives 4, and 0 gives 0. The
  // counts passed in are small, so the loop is short.
  std::uint64_t r = 0;
  while (r * r < n) ++r;
  return r;
}

}  // namespace

const GPUThresholds* gpu_thresholds_config() {
  const auto& config = config_file();
  // A file that was rejected as invalid also ends here, so its own warning is followed by this
  // one.
  if (!config || !config->gpu) {
    static std::once_flag warned_missing;
    std::call_once(warned_missing, [] {
      NV_WARN(LOG_TARGET,
              "GPU threshold config not found at {}. Using hardcoded defaults. Add a `gpu` table to the "
              "configuration file (`sgp4_work_items`, `xp_work_items`, `integrator_work_items`) to tune the "
              "thresholds for your hardware.",
              data::path_text(config_file_path()));
    });
    return nullptr;
  }
  const GPUThresholds& gpu = *config->gpu;
  if (gpu.benchmarked_thread_count) {
    // Asked on every call, but only the first mismatch is logged.
    const auto current = nv::parallel::thread_count();
    if (current != *gpu.benchmarked_thread_count) {
      static std::once_flag warned_mismatch;
      std::call_once(warned_mismatch, [&] {
        NV_WARN(LOG_TARGET,
                "Current thread count ({}) differs from benchmarked thread count ({}). GPU thresholds may be "
                "inaccurate. Update the `gpu` table of the configuration file (`benchmarked_thread_count` and the "
                "work-item thresholds) for optimal results.",
                current, *gpu.benchmarked_thread_count);
      });
    }
  }
  return &gpu;
}

std::uint64_t default_sgp4_gpu_threshold(std::optional<std::uint64_t> logical_cpus) {
  // Without this case a count of 0 would give a threshold of 0. Eight CPUs give 3 x 50 000 = 150
  // 000.
  if (!logical_cpus || *logical_cpus == 0) return 50'000;
  return ceil_sqrt(*logical_cpus) * 50'000;
}

std::uint64_t default_integrator_gpu_threshold(std::uint64_t threads) { return ceil_sqrt(threads) * 4'000; }

std::uint64_t sgp4_gpu_threshold() {
  if (const auto* gpu = gpu_thresholds_config()) return gpu->sgp4_work_items;
  return default_sgp4_gpu_threshold(nv::parallel::available_cpu_count());
}

std::uint64_t integrator_gpu_threshold() {
  if (const auto* gpu = gpu_thresholds_config()) return gpu->integrator_work_items;
  return default_integrator_gpu_threshold(nv::parallel::thread_count());
}

}  // namespace nv::config
