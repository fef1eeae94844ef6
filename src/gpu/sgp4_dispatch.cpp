/*
 * Runs SGP4 on the GPU for a group of satellites over a grid of epochs and returns the states as
 * doubles. run_sgp4_group checks shapes and limits, encodes the doubles as pairs of floats,
 * records the SGP4 pass and an optional rotation pass over the same output buffer, then decodes
 * the read-back. sgp4_satellites_per_dispatch applies the same buffer limit beforehand, so a
 * caller can slice a large group. Pipelines come from two cells that are shared between calls.
 */
#include "gpu/sgp4_dispatch.hpp"

#include <cstring>

#include <algorithm>
#include <limits>

#include "gpu/compute_pipeline.hpp"
#include "gpu/detail/sgp4_dispatch.hpp"
#include "gpu/double_single.hpp"
#include "gpu/shaders/embedded.hpp"

namespace nv::gpu {

namespace detail {
std::atomic<std::uint64_t> sgp4_dispatch_bytes{0};
}  // namespace detail

namespace {

// The largest buffer a dispatch may bind: the device's, or the tests' smaller one.
std::uint64_t sgp4_buffer_limit(const GpuContext& context) {
  // A storage buffer must respect both its total size limit and the binding size limit, so the
  // smaller one counts.
  const std::uint64_t device =
      std::min<std::uint64_t>(context.limits.maxBufferSize, context.limits.maxStorageBufferBindingSize);
  const std::uint64_t forced = detail::sgp4_dispatch_bytes.load();
  // Zero means no override, and an override can only lower the device's limit, not raise it.
  return forced != 0 ? std::min(forced, device) : device;
}

// The order of the bindings must match the buffer list of the SGP4 pass in run_sgp4_group:
// constants, tsince, output, errors, params. The order of the pipelines matters too: near-earth is
// index 0 and deep-space index 1.
FamilyLayout sgp4_family(const GpuContext& context) {
  FamilyLayout desc;
  desc.bind_group_layout_label = "sgp4_bind_group_layout";
  desc.bindings = {BindingKind::ReadOnlyStorage, BindingKind::ReadOnlyStorage, BindingKind::ReadWriteStorage,
                   BindingKind::ReadWriteStorage, BindingKind::Uniform};
  desc.pipeline_layout_label = "sgp4_pipeline_layout";
  desc.pipelines.push_back(PipelineEntry{"sgp4_nearearth_shader",
                                         ds_kernel_source(shaders::sgp4_nearearth_ds_wgsl, context.two_product),
                                         "sgp4_nearearth_pipeline", "sgp4_nearearth"});
  desc.pipelines.push_back(PipelineEntry{"sgp4_deepspace_shader",
                                         ds_kernel_source(shaders::sgp4_deepspace_ds_wgsl, context.two_product),
                                         "sgp4_deepspace_pipeline", "sgp4_deepspace"});
  return desc;
}

// The first binding is read-write because the pass rotates the SGP4 output in place.
FamilyLayout frame_transform_family(const GpuContext& context) {
  FamilyLayout desc;
  desc.bind_group_layout_label = "frame_transform_bind_group_layout";
  desc.bindings = {BindingKind::ReadWriteStorage, BindingKind::ReadOnlyStorage, BindingKind::Uniform};
  desc.pipeline_layout_label = "frame_transform_pipeline_layout";
  desc.pipelines.push_back(PipelineEntry{"frame_transform_shader",
                                         ds_kernel_source(shaders::frame_transform_wgsl, context.two_product),
                                         "frame_transform_pipeline", "frame_transform"});
  return desc;
}

FamilyCell sgp4_cell(&sgp4_family);
// Built on the first request for a frame other than TEME only.
FamilyCell frame_transform_cell(&frame_transform_family);

// Only a view: the vector must stay alive while the bytes are in use.
std::span<const std::byte> bytes_of(const std::vector<float>& values) { return std::as_bytes(std::span(values)); }

DeviceFailure not_taken(const char* why) { return DeviceFailure{DeviceFailure::Kind::NotTaken, why}; }

}  // namespace

std::size_t sgp4_satellites_per_dispatch(std::size_t n_epochs, bool deep_space) {
  auto context = device_for_path(true);
  if (!context || n_epochs == 0) return 0;
  const std::uint64_t limit = sgp4_buffer_limit(**context);
  // 64-bit arithmetic keeps the byte products below from wrapping where size_t is narrower.
  const std::uint64_t m = n_epochs;
  const std::uint64_t fields = deep_space ? SGP4_DEEP_SPACE_FIELDS : SGP4_NEAR_EARTH_FIELDS;
  // The output (48 bytes per item) is the largest per-item buffer; the constants grow with the
  // satellites alone, the rotations with the epochs alone; items are indexed in 32 bits.
  if (m > limit / 8 || m > std::numeric_limits<std::uint32_t>::max()) return 0;
  // The tightest of three bounds wins. With a limit of 134217728 bytes and 1440 near-earth epochs,
  // the output allows 134217728 / 69120 = 1941 satellites, the constants 134217728 / 288 = 466033
  // and the 32-bit index 2982616, so n is 1941.
  std::uint64_t n = std::min({limit / (m * 48), limit / (fields * 8),
                              static_cast<std::uint64_t>(std::numeric_limits<std::uint32_t>::max()) / m});
  // Rotations take 12 values of 8 bytes per epoch. This is checked even for runs that stay in
  // TEME, as the function is not told the frame.
  if (m * 12 * 8 > limit) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max()));
}

DeviceResult<Sgp4DeviceStates> run_sgp4_group(std::span<const double> constants, std::span<const double> tsince,
                                              std::size_t n_sats, std::size_t n_epochs, bool deep_space,
                                              const Sgp4FrameRotations& rotations) {
  const std::uint64_t items = static_cast<std::uint64_t>(n_sats) * n_epochs;
  // An empty group succeeds without needing a device.
  if (items == 0) return Sgp4DeviceStates{};
  const bool rotate = !rotations.values.empty();
  // The kernels index these arrays by n_sats and n_epochs alone, so the lengths must agree before
  // anything is uploaded.
  if (constants.size() != n_sats * (deep_space ? SGP4_DEEP_SPACE_FIELDS : SGP4_NEAR_EARTH_FIELDS) ||
      tsince.size() != items || (rotate && rotations.values.size() != n_epochs * 12))
    return std::unexpected(not_taken("the SGP4 arrays do not match the group"));
  auto context = device_for_path(true);
  if (!context) return std::unexpected(context.error());
  const GpuContext& gpu = **context;
  // Bytes per buffer: a double becomes two 4-byte floats, so 8 per value, 48 for the six state
  // components of an item, and 4 for its status.
  const std::uint64_t sizes[] = {constants.size() * 8, items * 8, items * 48, items * 4, rotations.values.size() * 8};
  const std::uint64_t limit = sgp4_buffer_limit(gpu);
  if (!fits_device_limits(gpu, sizes, items) ||
      std::any_of(std::begin(sizes), std::end(sizes), [&](std::uint64_t size) { return size > limit; }))
    return std::unexpected(not_taken("the SGP4 group exceeds the device"));
  // Both families are fetched before any buffer is made, so a kernel that did not build costs no
  // allocation.
  const ComputeFamily* family = sgp4_cell.get(gpu);
  if (family == nullptr) return std::unexpected(not_taken("the SGP4 kernel did not build on this device"));
  const ComputeFamily* frame_family = rotate ? frame_transform_cell.get(gpu) : nullptr;
  if (rotate && frame_family == nullptr)
    return std::unexpected(not_taken("the frame rotation kernel did not build on this device"));

  // Both passes use this one fold, and both parameter blocks carry its width: in the third slot
  // for SGP4, in the fourth for the rotation, whose third slot is the velocity flag.
  const DispatchFold fold = fold_dispatch_2d(items);
  const std::vector<float> constant_words = encode_ds_slice(constants);
  const std::vector<float> tsince_words = encode_ds_slice(tsince);
  Buffer constants_buffer = create_input_buffer(gpu, "constants", bytes_of(constant_words));
  Buffer tsince_buffer = create_input_buffer(gpu, "tsince", bytes_of(tsince_words));
  Buffer output = create_output_buffer(gpu, "output", items * 48);
  Buffer errors = create_output_buffer(gpu, "errors", items * 4);
  Buffer params = create_params_buffer(
      gpu, "params",
      {static_cast<std::uint32_t>(n_sats), static_cast<std::uint32_t>(n_epochs), fold.dispatch_width, 0});
  Buffer output_staging = create_staging_buffer(gpu, "output_staging", items * 48);
  Buffer errors_staging = create_staging_buffer(gpu, "errors_staging", items * 4);

  std::vector<ComputePass> passes;
  passes.push_back(ComputePass{"sgp4_pass",
                               family->pipelines[deep_space ? 1 : 0],
                               family->layout,
                               "sgp4_bind_group",
                               {&constants_buffer, &tsince_buffer, &output, &errors, &params},
                               fold});
  // Declared outside the branch because the pass stores their addresses, which must stay valid
  // until run_passes returns.
  Buffer rotation_buffer, frame_params;
  if (rotate) {
    const std::vector<float> rotation_words = encode_ds_slice(rotations.values);
    rotation_buffer = create_input_buffer(gpu, "ft_rotation_matrices", bytes_of(rotation_words));
    frame_params = create_params_buffer(gpu, "ft_params",
                                        {static_cast<std::uint32_t>(n_sats), static_cast<std::uint32_t>(n_epochs),
                                         rotations.needs_velocity_correction ? 1u : 0u, fold.dispatch_width});
    // Must come after the SGP4 pass, since it reads the states that pass wrote; the read-back then
    // copies the rotated values.
    passes.push_back(ComputePass{"frame_transform_pass",
                                 frame_family->pipelines[0],
                                 frame_family->layout,
                                 "frame_transform_bind_group",
                                 {&output, &rotation_buffer, &frame_params},
                                 fold});
  }
  // The order here fixes the order of the results: words[0] holds the states, words[1] the
  // statuses.
  const ReadBack reads[] = {{&output, &output_staging}, {&errors, &errors_staging}};
  auto words = run_passes(gpu, "sgp4_encoder", passes, reads);
  if (!words) return std::unexpected(words.error());
  const std::vector<std::uint32_t>& out_words = (*words)[0];
  const std::vector<std::uint32_t>& err_words = (*words)[1];
  // Counted in 32-bit words, 12 per item for the states and 1 for the status; the copies below
  // rely on it.
  if (out_words.size() < items * 12 || err_words.size() < items)
    return std::unexpected(DeviceFailure{DeviceFailure::Kind::DeviceError, "the SGP4 read-back is short"});

  Sgp4DeviceStates result;
  result.states.resize(items * 6);
  result.statuses.resize(items);
  for (std::size_t i = 0; i < items * 6; ++i) {
    float hi, lo;
    // Value i sits in words 2i (high part) and 2i + 1 (low part). For item 2, component 1, i is 13
    // and the words are 26 and 27. memcpy reinterprets the bits without converting the number.
    std::memcpy(&hi, &out_words[2 * i], 4);
    std::memcpy(&lo, &out_words[2 * i + 1], 4);
    result.states[i] = decode_ds(hi, lo);
  }
  std::memcpy(result.statuses.data(), err_words.data(), items * 4);
  return result;
}

}  // namespace nv::gpu
