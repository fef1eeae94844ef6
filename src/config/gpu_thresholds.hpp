// GPU work-size thresholds from the configuration's `gpu` table, with the two once-only
// warnings pointing to the benchmarking command, and the thresholds the batch operations use
// under the Auto device preference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "config/config_file.hpp"

namespace nv::config {

// Nothing when the configuration is absent or has no `gpu` table, with the once-per-process
// warning "GPU threshold config not found at ..."; when the table's benchmarked thread count
// differs from the pool's, the once-per-process warning "Current thread count (...) differs
// from benchmarked thread count (...)".
const GPUThresholds* gpu_thresholds_config();

// Built-in thresholds for when no `gpu` table is configured. They grow with the square root of
// the parallelism: ceil(sqrt(n)) x 50 000 for batch SGP4 with n CPUs available to the process
// (its affinity mask capped by its control group's quota; 50 000 when unknown), ceil(sqrt(t)) x
// 4 000 for the integrator-sized work with t pool threads.
std::uint64_t default_sgp4_gpu_threshold(std::optional<std::uint64_t> logical_cpus);
std::uint64_t default_integrator_gpu_threshold(std::uint64_t threads);

// The work size at which batch SGP4 prefers the GPU: the configured `sgp4_work_items`, else the
// built-in value for the CPUs available to the process.
std::uint64_t sgp4_gpu_threshold();

// The work size at which batch integration, close-approach screening and association reports
// prefer the GPU: the configured `integrator_work_items` (4 000 when the table omits it), else
// the built-in value for the calling pool's thread count.
std::uint64_t integrator_gpu_threshold();

}  // namespace nv::config
