/*
 * Copies chosen rows of a finished propagation out of the large device buffer, so the host maps a
 * small buffer instead of the whole output. A request is checked against the row count, the source
 * buffer's size and the device's limits before any device work. The kernel's pipeline is then
 * built on first use, one dispatch gathers the rows, and the staging words are turned back into
 * doubles. Refusals come back as NotTaken, device trouble as DeviceError.
 */
#include "gpu/gj8_gpu/gj8_sample_output.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "gpu/gj8_gpu/gj8_pipeline.hpp"
#include "gpu/pipeline_cache.hpp"

namespace nv::gpu {

// Each invocation copies one row of six values. With output_samples 3 and samples_per_sat 100,
// index 7 gives s = 2 and j = 1; if sample_indices[1] is 40, the row is read from (200 + 40) x 6 =
// 1440 and written at 42. The early return is needed because dispatches come in whole groups of
// 256, so trailing invocations can lie past the last row.
const std::string_view GJ8_SAMPLE_OUTPUT_KERNEL = R"wgsl(
struct SampleOutputParams {
    n_sats: u32,
    samples_per_sat: u32,
    output_samples: u32,
    _pad: u32,
}

@group(0) @binding(0) var<storage, read> source_output: array<f64>;
@group(0) @binding(1) var<storage, read> sample_indices: array<u32>;
@group(0) @binding(2) var<storage, read_write> sampled_output: array<f64>;
@group(0) @binding(3) var<uniform> sample_params: SampleOutputParams;

@compute @workgroup_size(256)
fn sample_gj8_output(@builtin(global_invocation_id) gid: vec3<u32>) {
    let index = gid.x;
    let m = sample_params.output_samples;
    if (m == 0u || index >= sample_params.n_sats * m) {
        return;
    }
    let s = index / m;
    let j = index - s * m;
    let src = (s * sample_params.samples_per_sat + sample_indices[j]) * 6u;
    let to = index * 6u;
    sampled_output[to] = source_output[src];
    sampled_output[to + 1u] = source_output[src + 1u];
    sampled_output[to + 2u] = source_output[src + 2u];
    sampled_output[to + 3u] = source_output[src + 3u];
    sampled_output[to + 4u] = source_output[src + 4u];
    sampled_output[to + 5u] = source_output[src + 5u];
}
)wgsl";

namespace {

// Guards a single build for the whole process. A build that returns null also counts as done, so
// later calls get null again without a retry.
std::once_flag sample_once;
WGPUComputePipeline sample_pipeline = nullptr;

// Only the first call's context and layout take part in the build; later calls get the same handle
// back.
WGPUComputePipeline gj8_sample_output_pipeline(const GpuContext& context, WGPUPipelineLayout layout) {
  std::call_once(sample_once, [&] {
    sample_pipeline = build_gj8_pipeline(context, layout, "gj8_sample_output_shader", "gj8_sample_output_pipeline",
                                         "sample_gj8_output", GJ8_SAMPLE_OUTPUT_KERNEL, "sample_output");
    // Saved only after a successful build, and inside the once-block, so repeat calls do not write
    // the cache again.
    if (sample_pipeline != nullptr) save_pipeline_cache(context);
  });
  return sample_pipeline;
}

DeviceFailure not_taken(std::string why) { return DeviceFailure{DeviceFailure::Kind::NotTaken, std::move(why)}; }

}  // namespace

DeviceResult<std::vector<double>> run_gj8_sample_output(const GpuContext& context, const Gj8DeviceResources& resources,
                                                        const Buffer& output, std::uint32_t n_sats,
                                                        std::uint32_t rows_per_satellite,
                                                        std::span<const std::uint32_t> row_indices) {
  // An index past a satellite's rows would gather another satellite's state (or nothing).
  if (std::any_of(row_indices.begin(), row_indices.end(), [&](std::uint32_t i) { return i >= rows_per_satellite; }))
    return std::unexpected(not_taken("a sampled row lies outside the satellite's output rows"));
  // Held in 64 bits so that the products below do not wrap at 32.
  const std::uint64_t m = row_indices.size();
  const std::uint64_t rows = static_cast<std::uint64_t>(n_sats) * rows_per_satellite;
  // Six doubles make 48 bytes a row. A larger buffer is accepted, since the propagation output
  // carries completion words past its rows.
  if (output.size() < rows * 48) return std::unexpected(not_taken("the output holds fewer rows than sampled"));
  const std::uint64_t items = static_cast<std::uint64_t>(n_sats) * m;
  // Ten satellites with three rows each give 30 items and 1440 bytes; the minimum of 8 keeps the
  // buffer from having zero size when nothing is asked for.
  const std::uint64_t sampled_bytes = std::max<std::uint64_t>(48 * items, 8);
  const std::uint64_t sizes[] = {sampled_bytes, m * 4};
  // Rounds up to whole workgroups: 256 items need one group, 257 need two.
  const std::uint64_t groups =
      std::max<std::uint64_t>(1, (items + GJ8_SAMPLE_WORKGROUP_SIZE - 1) / GJ8_SAMPLE_WORKGROUP_SIZE);
  // All groups go along x, because the kernel indexes by gid.x alone, so their number must fit one
  // dimension. This also makes the later cast of `groups` to 32 bits lossless.
  if (!fits_device_limits(context, sizes, items) || groups > context.limits.maxComputeWorkgroupsPerDimension)
    return std::unexpected(not_taken("the sampled rows pass the device's limits"));
  WGPUComputePipeline pipeline = gj8_sample_output_pipeline(context, resources.sampling_pipeline_layout);
  if (pipeline == nullptr) return std::unexpected(not_taken("the sample-output kernel did not build"));

  // Taken before the buffers are created, so an error counted during their creation or the pass
  // shows up in the comparison after the run.
  const std::uint64_t errors_before = device_error_count();
  const std::vector<std::uint32_t> indices(row_indices.begin(), row_indices.end());
  Buffer index_buffer = create_input_buffer(context, "gj8_sample_indices", std::as_bytes(std::span(indices)));
  Buffer sampled = create_output_buffer(context, "gj8_sampled_output", sampled_bytes);
  // The order follows SampleOutputParams in the kernel; the last zero fills its padding word.
  Buffer params = create_params_buffer(context, "gj8_sample_output_params",
                                       {n_sats, rows_per_satellite, static_cast<std::uint32_t>(m), 0});
  Buffer staging = create_staging_buffer(context, "gj8_staging", sampled_bytes);
  // The buffers are listed in the order of the kernel's bindings 0 to 3.
  const ComputePass pass{"gj8_sample_output_pass",
                         pipeline,
                         resources.sampling_layout,
                         "gj8_sample_output_bg0",
                         {&output, &index_buffer, &sampled, &params},
                         DispatchFold{static_cast<std::uint32_t>(groups), 1, GJ8_SAMPLE_WORKGROUP_SIZE},
                         {}};
  const ReadBack reads[] = {{&sampled, &staging}};
  auto words = run_passes(context, "gj8_sample_output_encoder", std::span(&pass, 1), reads);
  if (!words) return std::unexpected(words.error());
  if (device_error_count() != errors_before)
    return std::unexpected(
        DeviceFailure{DeviceFailure::Kind::DeviceError,
                      "the device reported an error in the sample-output pass: " + last_device_error()});
  const std::vector<std::uint32_t>& out = (*words)[0];
  // A row is twelve 32-bit words, so 30 items need 360. More words are allowed, as the 8-byte
  // minimum can exceed an empty result.
  if (out.size() < items * 12)
    return std::unexpected(
        DeviceFailure{DeviceFailure::Kind::DeviceError, "the sample-output read-back is shorter than its rows"});
  std::vector<double> values(items * 6);
  // Joins each pair of words into a double bit for bit, and leaves any surplus words behind.
  std::memcpy(values.data(), out.data(), values.size() * 8);
  return values;
}

}  // namespace nv::gpu
