/*
 * Turns a prepared batch of satellites and epochs into device submissions and gathers the states
 * and codes back in batch order. run_xp_fused checks the array sizes, obtains the context and the
 * kernel, cuts the satellites into chunks that fit the buffer limits and runs the chunks one after
 * another, each filling its own slice of one result. The pipeline and its drag table are built
 * once and shared by later batches. The first chunk that fails ends the batch, and what earlier
 * chunks wrote is dropped with it.
 */
#include "gpu/xp_fused_gpu/xp_fused_dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "gpu/compute_pipeline.hpp"
#include "gpu/double_single.hpp"
#include "gpu/detail/xp_fused.hpp"
#include "parallel/pool.hpp"

namespace nv::gpu {

namespace detail {
// A nonzero value replaces the device's own limits in buffer_limit and so sets the chunk size;
// zero leaves the device's limits in force.
std::atomic<std::uint64_t> xp_fused_chunk_bytes{0};
// One-shot switch: the next chunk to run reads it and resets it in the same step.
std::atomic<bool> xp_fused_wrong_binding{false};
std::mutex xp_fused_timings_mutex;
// Written under the mutex above, and only by a batch whose chunks all succeeded; failed and empty
// batches leave it as it was.
XpFusedTimings xp_fused_last_timings;
}  // namespace detail

namespace {

struct XpFusedFamily {
  std::unique_ptr<ComputeFamily> family;
  Buffer drag_density;
};

// Built once per process, only on devices with 64-bit shader floats; none otherwise.
std::once_flag xp_once;
std::unique_ptr<XpFusedFamily> xp_family;

// The outcome of the first build stands: a device without 64-bit floats, a table of the wrong size
// or a failed build leaves xp_family null, and later calls return that null without trying again.
// The drag_density of a later call is not looked at either.
const XpFusedFamily* xp_fused_pipeline(const GpuContext& context, std::span<const double> drag_density) {
  std::call_once(xp_once, [&] {
    if (!context.shader_f64 || drag_density.size() != XP_DRAG_DENSITY_VALUES) return;
    FamilyLayout desc;
    desc.bind_group_layout_label = "xp_fused_bind_group_layout";
    // The position is the binding number, so this order must match the kernel's and the buffer
    // list in run_chunk: seeds 0, parameters 1, lunar-solar rows 2, minutes 3, output 4, codes 5,
    // counts 6, drag table 7, resonance tables 8.
    desc.bindings = {BindingKind::ReadOnlyStorage, BindingKind::ReadOnlyStorage,  BindingKind::ReadOnlyStorage,
                     BindingKind::ReadOnlyStorage, BindingKind::ReadWriteStorage, BindingKind::ReadWriteStorage,
                     BindingKind::Uniform,         BindingKind::ReadOnlyStorage,  BindingKind::ReadOnlyStorage};
    desc.pipeline_layout_label = "xp_fused_pipeline_layout";
    desc.pipelines.push_back(
        PipelineEntry{"xp_fused_shader", xp_fused_source(context.two_product), "xp_fused_pipeline", "xp_fused"});
    auto family = build_family(context, desc);
    if (!family) return;
    auto built = std::make_unique<XpFusedFamily>();
    built->family = std::move(family);
    built->drag_density = create_input_buffer(context, "xp_fused_drag_density_table", std::as_bytes(drag_density));
    if (built->drag_density.get() == nullptr) return;
    // Assigned last, so that a non-null family has both its pipeline and its table buffer.
    xp_family = std::move(built);
  });
  return xp_family.get();
}

DeviceFailure not_taken(std::string why) { return DeviceFailure{DeviceFailure::Kind::NotTaken, std::move(why)}; }

// Buffers are bound whole, so each must satisfy the smaller of the two device limits.
std::uint64_t buffer_limit(const GpuContext& context) {
  const std::uint64_t forced = detail::xp_fused_chunk_bytes.load();
  if (forced != 0) return forced;
  return std::min<std::uint64_t>(context.limits.maxBufferSize, context.limits.maxStorageBufferBindingSize);
}

// Consecutive satellites [first, last) whose buffers all stay within `limit`.
struct Chunk {
  std::size_t first, last;
};

// Greedy split: a chunk takes satellites until the next one would push a buffer over the limit.
// With 100 epochs a satellite needs 100 x 14 x 8 = 11,200 bytes of lunar-solar rows, so a limit of
// 1,000,000 bytes gives at most 89 satellites per chunk.
std::vector<Chunk> chunks_of(const XpFusedBatch& batch, std::uint64_t limit, std::uint64_t max_workgroups) {
  const std::uint64_t e = batch.n_epochs;
  const std::uint64_t per_sat_ls = e * XP_LS_VALUES * 8;  // the largest per-epoch buffer
  // One thread handles one satellite and run_chunk dispatches a single row of workgroups, which
  // caps the satellite count whatever the buffer sizes.
  const std::uint64_t max_sats = max_workgroups * XP_WORKGROUP_SIZE;
  std::vector<Chunk> chunks;
  std::size_t first = 0;
  while (first < batch.n_sats) {
    std::uint64_t ls = 0, tesseral = 0;
    std::size_t last = first;
    while (last < batch.n_sats && last - first < max_sats) {
      const std::uint64_t t = static_cast<std::uint64_t>(batch.params[last].tesseral_len) * 8;
      // The seed rows, 13 x 8 = 104 bytes per satellite, also cover the smaller 72-byte parameter
      // records and 4-byte codes.
      if (ls + per_sat_ls > limit || tesseral + t > limit || (last - first + 1) * XP_SEED_VALUES * 8 > limit) break;
      ls += per_sat_ls;
      tesseral += t;
      ++last;
    }
    if (last == first) return {};  // one satellite alone exceeds the device
    chunks.push_back({first, last});
    first = last;
  }
  return chunks;
}

template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& values) {
  return std::as_bytes(std::span(values));
}

DeviceResult<bool> run_chunk(const GpuContext& gpu, const XpFusedFamily& family, const XpFusedBatch& batch, Chunk c,
                             XpFusedStates& out) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point uploading = Clock::now();
  // Buffer creation and writes come before the submission's own error check; a device error
  // among them fails the chunk as well.
  const std::uint64_t errors_before = device_error_count();
  const std::size_t n = c.last - c.first, e = batch.n_epochs;
  std::vector<XpSatParams> params(batch.params.begin() + c.first, batch.params.begin() + c.last);
  std::vector<double> tesseral;
  for (XpSatParams& p : params) {
    const std::size_t offset = p.tesseral_offset;
    const std::size_t len = std::min<std::size_t>(
        p.tesseral_len, offset < batch.tesseral_values.size() ? batch.tesseral_values.size() - offset : 0);
    // Offsets are rewritten to point into this chunk's own table: two satellites with 5 and 3
    // values get offsets 0 and 5, wherever their values lay in the batch.
    p.tesseral_offset = static_cast<std::uint32_t>(tesseral.size());
    p.tesseral_len = static_cast<std::uint32_t>(len);
    tesseral.insert(tesseral.end(), batch.tesseral_values.begin() + offset,
                    batch.tesseral_values.begin() + offset + len);
  }
  // WebGPU does not accept an empty buffer binding, so a chunk without resonance values binds one
  // filler that no record's length covers.
  if (tesseral.empty()) tesseral.push_back(0.0);
  const std::vector<double> seeds(batch.seed_rows.begin() + c.first * XP_SEED_VALUES,
                                  batch.seed_rows.begin() + c.last * XP_SEED_VALUES);
  // The chunk's (satellite, epoch) rows, as double-single pairs, one row per task.
  std::vector<float> ls_words(n * e * XP_LS_VALUES * 2);
  // k is satellite x epochs + epoch within the chunk: with c.first = 10 and 4 epochs, k = 6 is
  // satellite 11, epoch 2, at index 46 of ls_row_of. Each task writes its own 28 floats, so the
  // tasks need no lock.
  parallel::for_each(n * e, [&](std::size_t k) {
    const std::size_t row = batch.ls_row_of[c.first * e + k];
    for (std::size_t i = 0; i < XP_LS_VALUES; ++i) {
      const auto [hi, lo] = encode_ds(batch.ls_distinct_rows[row * XP_LS_VALUES + i]);
      ls_words[(k * XP_LS_VALUES + i) * 2] = hi;
      ls_words[(k * XP_LS_VALUES + i) * 2 + 1] = lo;
    }
  });
  const std::vector<float> minute_words = encode_ds_slice(batch.minutes.subspan(c.first * e, n * e));
  // Six values as pairs of 4-byte floats make 48 bytes per row.
  const std::uint64_t output_bytes = std::max<std::uint64_t>(8, n * e * 48);

  Buffer seed_buffer = create_input_buffer(gpu, "xp_fused_seed_rows", bytes_of(seeds));
  Buffer params_buffer = create_input_buffer(gpu, "xp_fused_sat_params", bytes_of(params));
  Buffer ls_buffer = create_input_buffer(gpu, "xp_fused_ls_data", bytes_of(ls_words));
  Buffer minutes_buffer = create_input_buffer(gpu, "xp_fused_epoch_minutes", bytes_of(minute_words));
  Buffer output = create_output_buffer(gpu, "xp_fused_output", output_bytes);
  // Every thread overwrites its sentinel with its final code; one left means the device dropped work.
  const std::vector<std::int32_t> sentinels(n, XP_CODE_UNFINISHED);
  Buffer errors = create_output_buffer_holding(gpu, "xp_fused_errors", bytes_of(sentinels));
  Buffer params_uniform = create_params_buffer(gpu, "xp_fused_params",
                                               {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(e), 0, 0});
  Buffer tesseral_buffer = create_input_buffer(gpu, "xp_fused_tesseral_tables", bytes_of(tesseral));
  Buffer output_staging = create_staging_buffer(gpu, "xp_fused_output_staging", output_bytes);
  Buffer errors_staging = create_staging_buffer(gpu, "xp_fused_errors_staging", n * 4);

  const bool wrong = detail::xp_fused_wrong_binding.exchange(false);
  // Rounded up so that a partly filled last workgroup still runs: 130 satellites need 3 groups of
  // 64.
  const DispatchFold fold{static_cast<std::uint32_t>((n + XP_WORKGROUP_SIZE - 1) / XP_WORKGROUP_SIZE), 1,
                          XP_WORKGROUP_SIZE};
  const ComputePass pass{"xp_fused_pass",
                         family.family->pipelines[0],
                         family.family->layout,
                         "xp_fused_bind_group",
                         {wrong ? &errors_staging : &seed_buffer, &params_buffer, &ls_buffer, &minutes_buffer, &output,
                          &errors, &params_uniform, &family.drag_density, &tesseral_buffer},
                         fold};
  // This order fixes the indices used below: words[0] is the output, words[1] the codes.
  const ReadBack reads[] = {{&output, &output_staging}, {&errors, &errors_staging}};
  out.timings.upload += std::chrono::duration<double>(Clock::now() - uploading).count();
  PassTimings pass_timings;
  auto words = run_passes(gpu, "xp_fused_encoder", std::span(&pass, 1), reads, &pass_timings);
  out.timings.upload += pass_timings.record;
  out.timings.dispatch += pass_timings.wait;
  out.timings.read_back += pass_timings.copy;
  const Clock::time_point decoding = Clock::now();
  if (!words) return std::unexpected(words.error());
  if (device_error_count() != errors_before)
    return std::unexpected(
        DeviceFailure{DeviceFailure::Kind::DeviceError,
                      "the device reported an error while the XP buffers were created: " + last_device_error()});
  const std::vector<std::uint32_t>& out_words = (*words)[0];
  const std::vector<std::uint32_t>& err_words = (*words)[1];
  if (err_words.size() < n || out_words.size() < n * e * 12)
    return std::unexpected(DeviceFailure{DeviceFailure::Kind::DeviceError,
                                         "GPU XP fused dispatch returned an unexpected satellite count"});
  // Value i lies in words 2i (high part) and 2i + 1 (low part), which is why a row takes 12 words.
  for (std::size_t i = 0; i < n * e * 6; ++i) {
    float hi, lo;
    std::memcpy(&hi, &out_words[2 * i], 4);
    std::memcpy(&lo, &out_words[2 * i + 1], 4);
    out.states[c.first * e * 6 + i] = decode_ds(hi, lo);
  }
  std::memcpy(out.codes.data() + c.first, err_words.data(), n * 4);
  out.timings.read_back += std::chrono::duration<double>(Clock::now() - decoding).count();
  if (std::find(out.codes.begin() + c.first, out.codes.begin() + c.last, XP_CODE_UNFINISHED) !=
      out.codes.begin() + c.last)
    return std::unexpected(DeviceFailure{DeviceFailure::Kind::DeviceError,
                                         "the device did not finish every satellite of the XP dispatch"});
  return true;
}

}  // namespace

// Asking may itself trigger the one-time build. Passing false accepts a device whose double-single
// self-test failed; the 64-bit float check is the gate here.
bool xp_fused_available(std::span<const double> drag_density) {
  auto context = device_for_path(false);
  return context && (*context)->shader_f64 && xp_fused_pipeline(**context, drag_density) != nullptr;
}

DeviceResult<XpFusedStates> run_xp_fused(const XpFusedBatch& batch, std::span<const double> drag_density) {
  const std::size_t s = batch.n_sats, e = batch.n_epochs;
  const std::size_t distinct = batch.ls_distinct_rows.size() / XP_LS_VALUES;
  // run_chunk indexes these arrays unchecked, so the sizes and every row index are verified first.
  // A mismatch is NotTaken because nothing has been submitted yet.
  if (batch.seed_rows.size() != s * XP_SEED_VALUES || batch.params.size() != s || batch.minutes.size() != s * e ||
      batch.ls_row_of.size() != s * e || batch.ls_distinct_rows.size() % XP_LS_VALUES != 0 ||
      std::any_of(batch.ls_row_of.begin(), batch.ls_row_of.end(), [&](std::uint32_t r) { return r >= distinct; }))
    return std::unexpected(not_taken("the XP fused arrays do not match the batch"));
  auto context = device_for_path(false);
  if (!context) return std::unexpected(context.error());
  const GpuContext& gpu = **context;
  if (!gpu.shader_f64) return std::unexpected(not_taken("the GPU has no 64-bit shader floats"));
  const XpFusedFamily* family = xp_fused_pipeline(gpu, drag_density);
  if (family == nullptr) return std::unexpected(not_taken("the XP fused kernel did not build on this device"));
  XpFusedStates out;
  // Must precede the split: chunks_of returns an empty list for zero satellites too, which below
  // means that one satellite is too large.
  if (s == 0) return out;
  const std::vector<Chunk> chunks = chunks_of(batch, buffer_limit(gpu), MAX_COMPUTE_WORKGROUPS_PER_DIMENSION);
  if (chunks.empty()) return std::unexpected(not_taken("one satellite's XP buffers exceed the device's limits"));
  out.states.assign(s * e * 6, 0.0);
  out.codes.assign(s, 0);
  for (const Chunk& c : chunks) {
    auto done = run_chunk(gpu, *family, batch, c, out);
    if (!done) return std::unexpected(done.error());
  }
  {
    std::lock_guard lock(detail::xp_fused_timings_mutex);
    detail::xp_fused_last_timings = out.timings;
  }
  return out;
}

}  // namespace nv::gpu
