// GPU work-size thresholds from the configuration's `gpu` table, with the two once-only
// warnings pointing to the benchmarking command.
#pragma once

#include "config/config_file.hpp"

namespace nv::config {

// Nothing when the configuration is absent or has no `gpu` table (warning A, once per
// process); warns once (B) when the benchmarked thread count differs from the pool's.
const GPUThresholds* gpu_thresholds_config();

}  // namespace nv::config
