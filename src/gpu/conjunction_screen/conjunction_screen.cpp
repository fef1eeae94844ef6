/*
 * Runs the close-approach kernels and brings their variable-length output back to the host. A
 * screen takes two submissions: the first runs the kernel and copies out the emitted count, the
 * second copies just that many records, so the read-back is sized by the result and not by the
 * buffer's capacity. Both dispatch functions share read_records for the second step and report an
 * overflow instead of records when the buffer was too small. The vs-one driver answers an overflow
 * by dispatching again with a larger buffer over the same uploaded inputs. The pipelines, the
 * latest timings and the override atomics are process-wide.
 */
#include "gpu/conjunction_screen/conjunction_screen.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

#include "gpu/detail/conjunction_screen.hpp"
#include "gpu/shader_sources.hpp"
#include "log/log.hpp"

namespace nv::gpu {

namespace detail {
// For both capacity overrides zero means no override; any other value replaces the computed one.
std::atomic<std::uint32_t> conjunction_result_cap{0};
std::atomic<std::uint32_t> conjunction_initial_max_results{0};
// Both flags are one-shot: the code that reads them uses exchange(false), so a set flag affects a
// single use and then clears itself.
std::atomic<bool> conjunction_corrupt_next_index{false};
std::atomic<bool> conjunction_wrong_binding{false};
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Being 64-bit, this constant also widens the products of 32-bit record counts below, so a
// buffer's byte size cannot wrap: 300,000,000 records give 4,800,000,000 bytes.
constexpr std::uint64_t RECORD_BYTES = sizeof(GPUCloseApproach);

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// For work that is declined before it runs, such as a missing kernel or counts that do not fit;
// device_error is for failures once the device has been asked.
DeviceFailure not_taken(std::string why) { return DeviceFailure{DeviceFailure::Kind::NotTaken, std::move(why)}; }

// Appends the device's last reported message when there is one, so the caller's text names the
// step and the suffix gives the cause.
DeviceFailure device_error(std::string why) {
  std::string last = last_device_error();
  if (!last.empty()) why += ": " + last;
  return DeviceFailure{DeviceFailure::Kind::DeviceError, std::move(why)};
}

FamilyLayout all_pairs_family(const GpuContext&) {
  FamilyLayout desc;
  desc.bind_group_layout_label = "conjunction_screen_bind_group_layout";
  // The position in this list is the binding number, so it must match the buffer order in the
  // all-pairs ComputePass: knots, radius bounds, results, counter, parameters.
  desc.bindings = {BindingKind::ReadOnlyStorage, BindingKind::ReadOnlyStorage, BindingKind::ReadWriteStorage,
                   BindingKind::ReadWriteStorage, BindingKind::Uniform};
  desc.pipeline_layout_label = "conjunction_screen_pipeline_layout";
  desc.pipelines.push_back(PipelineEntry{"conjunction_screen_shader", conjunction_screen_source(),
                                         "conjunction_screen_pipeline", "conjunction_screen"});
  return desc;
}

FamilyLayout vs_one_family(const GpuContext&) {
  FamilyLayout desc;
  desc.bind_group_layout_label = "conjunction_screen_vs_one_bind_group_layout";
  // Same rule as the all-pairs layout with one more read-only buffer: knots, external knots,
  // radius bounds, results, counter, parameters.
  desc.bindings = {BindingKind::ReadOnlyStorage,  BindingKind::ReadOnlyStorage,  BindingKind::ReadOnlyStorage,
                   BindingKind::ReadWriteStorage, BindingKind::ReadWriteStorage, BindingKind::Uniform};
  desc.pipeline_layout_label = "conjunction_screen_vs_one_pipeline_layout";
  desc.pipelines.push_back(PipelineEntry{"conjunction_screen_vs_one_shader", conjunction_screen_vs_one_source(),
                                         "conjunction_screen_vs_one_pipeline", "conjunction_screen_vs_one"});
  return desc;
}

FamilyCell all_pairs_cell(&all_pairs_family);
FamilyCell vs_one_cell(&vs_one_family);

// Guards latest_timings, which is read and replaced as a whole so that a reader never sees fields
// from two different screens.
std::mutex timings_mutex;
ConjunctionTimings latest_timings;

template <std::size_t N>
std::span<const std::byte> bytes_of(const std::array<std::uint32_t, N>& words) {
  return std::as_bytes(std::span(words));
}

// The parameter blocks are arrays of 32-bit words, so floats travel as their bit patterns. The
// memcpy keeps the bits without a numeric conversion: 1.0f becomes 0x3F800000, not 1.
std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// The threshold as the kernels test it: converted to 32 bits, then squared in 32 bits.
float threshold_squared(double threshold_km) {
  const float t = static_cast<float>(threshold_km);
  return t * t;
}

// After a dispatch's counter is known: the first min(count, max_results) records when the
// caller allows a partial result or nothing was lost, else the overflow.
DeviceResult<ScreenDispatch> read_records(const GpuContext& context, const Buffer& results, std::uint32_t count,
                                          std::uint32_t max_results, bool allow_partial, std::string_view staging_label,
                                          std::string_view encoder_label, ConjunctionTimings* timings) {
  ScreenDispatch out;
  out.emitted = count;
  // The emitted count is kept even though no record is copied, because the caller compares and
  // logs it when it picks a larger buffer.
  if (!allow_partial && count > max_results) {
    out.overflowed = true;
    return out;
  }
  // The count can exceed the capacity when a partial result is allowed; the buffer holds no more
  // than max_results records, so the copy is limited to that. With 150 emitted and room for 100, n
  // is 100.
  const std::uint32_t n = std::min(count, max_results);
  // Nothing emitted is a normal, empty success, and it avoids creating a zero-sized staging
  // buffer.
  if (n == 0) return out;
  const Clock::time_point started = Clock::now();
  Buffer staging = create_staging_buffer(context, staging_label, static_cast<std::uint64_t>(n) * RECORD_BYTES);
  const ReadBack read{&results, &staging};
  PassTimings pass_timings;
  auto words = run_passes(context, encoder_label, {}, std::span(&read, 1), &pass_timings);
  if (timings) {
    // Whatever part of the elapsed time was neither waiting nor copying counts as upload. The
    // fields are added to, not set, so a caller that passes the same struct through several
    // dispatches gets their sum.
    timings->upload += seconds_since(started) - pass_timings.wait - pass_timings.copy;
    timings->dispatch += pass_timings.wait;
  }
  if (!words) return std::unexpected(words.error());
  const Clock::time_point decoding = Clock::now();
  auto records = read_gpu_close_approaches((*words)[0], n);
  if (!records) return std::unexpected(records.error());
  out.records = std::move(*records);
  // Index 0 exists here because n is at least 1 past the early return.
  if (detail::conjunction_corrupt_next_index.exchange(false)) out.records[0].sat_i = UINT32_MAX;
  if (timings) timings->read_back += pass_timings.copy + seconds_since(decoding);
  return out;
}

}  // namespace

// Gives the number of the first tile pair in a row, which is the count of pairs in the rows before
// it. One of row and width is always even, so halving that one loses nothing. With 5 tiles, row 3
// has width 8 and starts at 3 * 4 = 12, the sum of the earlier rows' 5 + 4 + 3.
std::uint32_t tile_row_start(std::uint32_t row, std::uint32_t n_tiles) {
  // row (2n - row + 1) / 2 with the halving on the even factor: exact wherever the result fits.
  const std::uint32_t width = 2 * n_tiles - row + 1;
  if (row % 2 == 0) return (row / 2) * width;
  return row * (width / 2);
}

// Inverts the row numbering by a binary search for the last row that starts at or before the
// index; the column then counts on from the diagonal. With 5 tiles and index 10, rows 2 and 3
// start at 9 and 12, so the row is 2 and the column 2 + 10 - 9 = 3. The index must be below the
// triangle's pair count, otherwise the column runs past the last tile.
std::pair<std::uint32_t, std::uint32_t> decode_tile_pair(std::uint32_t index, std::uint32_t n_tiles) {
  std::uint32_t low = 0, high = n_tiles;
  while (low + 1 < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (tile_row_start(mid, n_tiles) <= index)
      low = mid;
    else
      high = mid;
  }
  return {low, low + index - tile_row_start(low, n_tiles)};
}

// Rounds up, so a partly filled last tile counts: 512 satellites give 1 tile, 513 give 2, and none
// give 0.
std::uint64_t conjunction_tile_count(std::uint64_t n_sats) {
  return (n_sats + CONJUNCTION_TILE_SIZE - 1) / CONJUNCTION_TILE_SIZE;
}

// Halves the even factor before multiplying, which keeps the intermediate value no larger than the
// result: 4 tiles give 2 * 5 = 10 pairs, 5 tiles give 5 * 3 = 15.
std::uint64_t conjunction_tile_pair_count(std::uint64_t n_tiles) {
  return n_tiles % 2 == 0 ? (n_tiles / 2) * (n_tiles + 1) : n_tiles * ((n_tiles + 1) / 2);
}

const ComputeFamily* conjunction_screen_pipeline(const GpuContext& context) { return all_pairs_cell.get(context); }

const ComputeFamily* conjunction_screen_vs_one_pipeline(const GpuContext& context) { return vs_one_cell.get(context); }

std::uint32_t conjunction_result_cap(const GpuContext& context) {
  if (const std::uint32_t forced = detail::conjunction_result_cap.load(); forced != 0) return forced;
  // A results buffer must be both creatable and bindable.
  const std::uint64_t bytes =
      std::min<std::uint64_t>(context.limits.maxStorageBufferBindingSize, context.limits.maxBufferSize);
  // The clamp keeps the narrowing to 32 bits exact and never yields a capacity of zero, which the
  // dispatch functions refuse. A limit of 134,217,728 bytes gives 8,388,608 records.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bytes / RECORD_BYTES, 1, UINT32_MAX));
}

std::uint32_t conjunction_initial_max_results(std::uint32_t standard) {
  const std::uint32_t forced = detail::conjunction_initial_max_results.load();
  return forced != 0 ? forced : standard;
}

ConjunctionTimings last_conjunction_timings() {
  std::lock_guard lock(timings_mutex);
  return latest_timings;
}

void record_conjunction_timings(const ConjunctionTimings& timings) {
  std::lock_guard lock(timings_mutex);
  latest_timings = timings;
}

// Takes the first word of the counter's staging copy; an empty span is an error and not a count of
// zero, which would look like a screen that found nothing.
DeviceResult<std::uint32_t> read_gpu_result_count(std::span<const std::uint32_t> words) {
  if (words.empty()) return std::unexpected(device_error("the GPU read-back of the result count is empty"));
  return words[0];
}

DeviceResult<std::vector<GPUCloseApproach>> read_gpu_close_approaches(std::span<const std::uint32_t> words,
                                                                      std::size_t n) {
  // A record is four 32-bit words. Dividing the word count instead of multiplying n avoids an
  // overflow for a huge n; 11 words hold 2 whole records, so asking for 3 fails.
  if (words.size() / 4 < n)
    return std::unexpected(device_error("the GPU read-back holds fewer close-approach records than emitted"));
  std::vector<GPUCloseApproach> records(n);
  if (n > 0) std::memcpy(static_cast<void*>(records.data()), words.data(), n * RECORD_BYTES);
  return records;
}

// Screens one range of tile pairs with fresh results and counter buffers, so each call counts from
// zero and can be repeated with a larger capacity. The knots and bounds are borrowed from the
// caller and must stay alive for the call. An overflow comes back as a successful ScreenDispatch
// with its flag set, not as an error.
DeviceResult<ScreenDispatch> gpu_conjunction_screen_all_pairs(const GpuContext& context, const Buffer& knots,
                                                              const Buffer& radius_bounds,
                                                              const AllPairsDispatch& dispatch,
                                                              ConjunctionTimings* timings) {
  const ComputeFamily* family = conjunction_screen_pipeline(context);
  if (family == nullptr) return std::unexpected(not_taken("the conjunction screen kernel did not build"));
  const std::uint64_t n_tiles = conjunction_tile_count(dispatch.n_sats);
  // Tile pairs are numbered in 32 bits, which admits at most 92,681 tiles (4,294,930,221 pairs).
  // The end of the range is summed in 64 bits so that a large first_tile_pair cannot wrap round
  // and pass the test.
  if (n_tiles == 0 || conjunction_tile_pair_count(n_tiles) > UINT32_MAX || dispatch.max_results == 0 ||
      static_cast<std::uint64_t>(dispatch.first_tile_pair) + dispatch.tile_pairs > conjunction_tile_pair_count(n_tiles))
    return std::unexpected(not_taken("the tile pairs do not fit the screen"));
  const Clock::time_point started = Clock::now();
  // Read before any buffer is created, so a refused allocation is caught by the same comparison as
  // an error in the passes.
  const std::uint64_t errors_before = device_error_count();

  Buffer results = create_output_buffer(context, "ca_results", dispatch.max_results * RECORD_BYTES);
  const std::array<std::byte, 4> zero{};
  Buffer counter = create_output_buffer_holding(context, "ca_counter", zero);
  Buffer counter_staging = create_staging_buffer(context, "ca_counter_staging", 4);
  // One row of workgroups per tile pair; a range longer than a dispatch dimension allows runs as
  // consecutive passes over the same results and counter.
  const bool wrong = detail::conjunction_wrong_binding.exchange(false);
  std::vector<Buffer> params;
  std::vector<ComputePass> passes;
  const std::uint32_t per_pass = MAX_COMPUTE_WORKGROUPS_PER_DIMENSION;
  // The passes store pointers to elements of `params`, so the vector must not reallocate while it
  // grows. The quotient plus one covers the rounded-up number of passes.
  params.reserve(dispatch.tile_pairs / per_pass + 1);
  // Stepping by the rows just handled ends exactly at tile_pairs, and cannot wrap as a full step
  // past the end could. With 2 * per_pass + 1 tile pairs the passes have per_pass, per_pass and 1
  // rows.
  for (std::uint32_t done = 0; done < dispatch.tile_pairs; done += std::min(per_pass, dispatch.tile_pairs - done)) {
    const std::uint32_t rows = std::min(per_pass, dispatch.tile_pairs - done);
    // The order of the eight words is a contract with the kernel's parameter block. The last word
    // differs between passes: it is the number of the pass's first tile pair, since workgroup rows
    // restart from 0 in each pass.
    const std::array<std::uint32_t, 8> fields{dispatch.n_sats,
                                              dispatch.n_knots,
                                              CONJUNCTION_TILE_SIZE,
                                              static_cast<std::uint32_t>(n_tiles),
                                              bits_of(threshold_squared(dispatch.threshold_km)),
                                              dispatch.max_results,
                                              bits_of(static_cast<float>(dispatch.step_seconds)),
                                              dispatch.first_tile_pair + done};
    params.push_back(create_uniform_buffer(context, "ca_params", bytes_of(fields)));
    passes.push_back(
        ComputePass{"conjunction_screen_pass",
                    family->pipelines[0],
                    family->layout,
                    "conjunction_screen_bind_group",
                    {wrong ? &counter_staging : &knots, &radius_bounds, &results, &counter, &params.back()},
                    DispatchFold{CONJUNCTION_TILE_PAIR_WORKGROUPS, rows, 0}});
  }
  const ReadBack count_read{&counter, &counter_staging};
  PassTimings pass_timings;
  auto words = run_passes(context, "conjunction_screen_encoder", passes, std::span(&count_read, 1), &pass_timings);
  if (timings) {
    timings->upload += seconds_since(started) - pass_timings.wait - pass_timings.copy;
    timings->dispatch += pass_timings.wait;
    timings->read_back += pass_timings.copy;
  }
  if (!words) return std::unexpected(words.error());
  // A submission can return words although a command in it was rejected, so the count is not used
  // until the error count is known to be unchanged.
  if (device_error_count() != errors_before)
    return std::unexpected(device_error("the device reported an error in the conjunction screen"));
  auto count = read_gpu_result_count((*words)[0]);
  if (!count) return std::unexpected(count.error());
  auto out = read_records(context, results, *count, dispatch.max_results, dispatch.allow_partial, "ca_results_staging",
                          "conjunction_screen_readback_encoder", timings);
  // The record copy was a submission of its own, so errors are compared again before the records
  // are handed out.
  if (out && device_error_count() != errors_before)
    return std::unexpected(device_error("the device reported an error in the conjunction screen"));
  return out;
}

// Runs one attempt at a given capacity over buffers that are already uploaded. From `input` it
// takes just the counts, step, threshold and external bounds, not the spans, so these must
// describe the same data as `buffers`.
DeviceResult<ScreenDispatch> gpu_conjunction_screen_vs_one_dispatch(const GpuContext& context,
                                                                    const VsOneBuffers& buffers,
                                                                    const VsOneInput& input, std::uint32_t max_results,
                                                                    bool allow_partial, ConjunctionTimings* timings) {
  const ComputeFamily* family = conjunction_screen_vs_one_pipeline(context);
  if (family == nullptr) return std::unexpected(not_taken("the conjunction screen kernel did not build"));
  if (max_results == 0) return std::unexpected(not_taken("a results buffer needs room for one record"));
  const Clock::time_point started = Clock::now();
  const std::uint64_t errors_before = device_error_count();
  Buffer results = create_output_buffer(context, "ca_vs_one_results", max_results * RECORD_BYTES);
  const std::array<std::byte, 4> zero{};
  Buffer counter = create_output_buffer_holding(context, "ca_vs_one_counter", zero);
  Buffer counter_staging = create_staging_buffer(context, "ca_vs_one_counter_staging", 4);
  // The word order differs from the all-pairs block, so the two cannot share a packing routine.
  const std::array<std::uint32_t, 8> fields{input.n_sats,
                                            input.n_knots,
                                            bits_of(static_cast<float>(input.step_seconds)),
                                            bits_of(threshold_squared(input.threshold_km)),
                                            max_results,
                                            bits_of(input.external_min_r),
                                            bits_of(input.external_max_r),
                                            0};
  Buffer params = create_uniform_buffer(context, "ca_vs_one_params", bytes_of(fields));
  // One thread per member, rounded up to whole workgroups: 256 members need 1 group, 257 need 2.
  // All groups sit in a single row, so the caller has to keep the number within one dispatch
  // dimension.
  const std::uint32_t groups = (input.n_sats + CONJUNCTION_WORKGROUP_SIZE - 1) / CONJUNCTION_WORKGROUP_SIZE;
  const ComputePass pass{"conjunction_screen_vs_one_pass",
                         family->pipelines[0],
                         family->layout,
                         "conjunction_screen_vs_one_bind_group",
                         {detail::conjunction_wrong_binding.exchange(false) ? &counter_staging : &buffers.knots,
                          &buffers.external_knots, &buffers.radius_bounds, &results, &counter, &params},
                         DispatchFold{std::max<std::uint32_t>(groups, 1), 1, 0}};
  const ReadBack count_read{&counter, &counter_staging};
  PassTimings pass_timings;
  auto words = run_passes(context, "conjunction_screen_vs_one_encoder", std::span(&pass, 1), std::span(&count_read, 1),
                          &pass_timings);
  if (timings) {
    timings->upload += seconds_since(started) - pass_timings.wait - pass_timings.copy;
    timings->dispatch += pass_timings.wait;
    timings->read_back += pass_timings.copy;
  }
  if (!words) return std::unexpected(words.error());
  if (device_error_count() != errors_before)
    return std::unexpected(device_error("the device reported an error in the conjunction screen"));
  auto count = read_gpu_result_count((*words)[0]);
  if (!count) return std::unexpected(count.error());
  auto out = read_records(context, results, *count, max_results, allow_partial, "ca_vs_one_results_staging",
                          "ca_vs_one_readback_encoder", timings);
  if (out && device_error_count() != errors_before)
    return std::unexpected(device_error("the device reported an error in the conjunction screen"));
  return out;
}

// Checks the counts and limits before uploading, uploads once, then repeats the dispatch until the
// records fit or the device cap is reached. Passed timings accumulate over all attempts.
DeviceResult<std::vector<GPUCloseApproach>> gpu_conjunction_screen_vs_one(const VsOneInput& input,
                                                                          ConjunctionTimings* timings) {
  auto context = device_for_path(false);
  if (!context) return std::unexpected(context.error());
  const GpuContext& gpu = **context;
  const std::uint64_t n = input.n_sats, k = input.n_knots;
  // Each knot is six floats and each member has two bounds. At least two knots are needed to form
  // one interval.
  if (n == 0 || k < 2 || input.knots.size() != n * k * 6 || input.external_knots.size() != k * 6 ||
      input.radius_bounds.size() != n * 2)
    return std::unexpected(not_taken("the screening inputs do not match their counts"));
  // The kernel indexes knots with 32-bit integers and runs one workgroup row.
  const std::uint64_t groups = (n + CONJUNCTION_WORKGROUP_SIZE - 1) / CONJUNCTION_WORKGROUP_SIZE;
  // Byte sizes of the three inputs: 6 floats of 4 bytes per knot, and 2 floats per member's
  // bounds.
  const std::uint64_t sizes[] = {n * k * 24, k * 24, n * 8};
  if (n * k * 6 > UINT32_MAX || groups > MAX_COMPUTE_WORKGROUPS_PER_DIMENSION || !fits_device_limits(gpu, sizes, 0))
    return std::unexpected(not_taken("the screening inputs exceed the device's limits"));
  // Built before the upload, so a refused kernel costs no buffers.
  if (conjunction_screen_vs_one_pipeline(gpu) == nullptr)
    return std::unexpected(not_taken("the conjunction screen kernel did not build"));

  const Clock::time_point uploading = Clock::now();
  const std::uint64_t errors_before = device_error_count();
  VsOneBuffers buffers{create_input_buffer(gpu, "ca_vs_one_knots", std::as_bytes(input.knots)),
                       create_input_buffer(gpu, "ca_vs_one_external_knots", std::as_bytes(input.external_knots)),
                       create_input_buffer(gpu, "ca_vs_one_radius_bounds", std::as_bytes(input.radius_bounds))};
  if (device_error_count() != errors_before || buffers.knots.get() == nullptr)
    return std::unexpected(device_error("the device refused the conjunction screen's inputs"));
  if (timings) timings->upload += seconds_since(uploading);

  const std::uint32_t cap = conjunction_result_cap(gpu);
  // The starting capacity never exceeds the cap, which the growth test and the dropped-count
  // subtraction below rely on.
  std::uint32_t max_results = std::min(cap, conjunction_initial_max_results(VS_ONE_MAX_RESULTS));
  while (true) {
    auto run = gpu_conjunction_screen_vs_one_dispatch(gpu, buffers, input, max_results, false, timings);
    if (!run) return std::unexpected(run.error());
    if (!run->overflowed) return std::move(run->records);
    if (max_results < cap) {
      // Doubles in 64 bits, because twice a 32-bit capacity may not fit 32 bits, and then limits
      // to the cap. With 350,000 emitted, the standard start of 100,000 grows to 200,000 and then
      // 400,000, if the cap allows it.
      const auto grown = static_cast<std::uint32_t>(std::min<std::uint64_t>(2ULL * max_results, cap));
      NV_WARN(CONJUNCTION_SCREEN_LOG_TARGET,
              "Conjunction screen vs-one result buffer overflow ({} > {}), retrying with max_results={}", run->emitted,
              max_results, grown);
      max_results = grown;
      continue;
    }
    NV_WARN(CONJUNCTION_SCREEN_LOG_TARGET,
            "Conjunction screen vs-one yields {} results, over the {}-entry device buffer cap; keeping the capped "
            "prefix and dropping {} results",
            run->emitted, cap, run->emitted - cap);
    // The overflowing attempt returned no records, so the kernel runs once more at the cap with
    // partial results allowed. Which records fill the buffer depends on the slot order of this
    // run.
    auto capped = gpu_conjunction_screen_vs_one_dispatch(gpu, buffers, input, cap, true, timings);
    if (!capped) return std::unexpected(capped.error());
    return std::move(capped->records);
  }
}

}  // namespace nv::gpu
