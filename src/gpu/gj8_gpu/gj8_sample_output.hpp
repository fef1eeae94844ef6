// The sampled-output pass of batch Gauss-Jackson 8: gathers the requested rows of every satellite
// from the propagation output on the device, so only those rows are read back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gpu/force_model_gpu/gj8_resources.hpp"
#include "gpu/submission.hpp"

namespace nv::gpu {

inline constexpr std::uint32_t GJ8_SAMPLE_WORKGROUP_SIZE = 256;

// The standalone kernel `sample_gj8_output` (its own bindings, no double-single library).
extern const std::string_view GJ8_SAMPLE_OUTPUT_KERNEL;

// Rows `row_indices` (each below `rows_per_satellite`) of each of `n_sats` satellites of `output`
// (rows of six 64-bit values, satellite-major), read back as 6 x n_sats x m values: satellite s,
// requested row j at (s x m + j) x 6. NotTaken when the pipeline did not build, an index lies
// outside a satellite's rows, the output holds fewer rows than asked for, or the sizes pass the
// device's limits; DeviceError when the device failed.
DeviceResult<std::vector<double>> run_gj8_sample_output(const GpuContext& context, const Gj8DeviceResources& resources,
                                                        const Buffer& output, std::uint32_t n_sats,
                                                        std::uint32_t rows_per_satellite,
                                                        std::span<const std::uint32_t> row_indices);

}  // namespace nv::gpu
