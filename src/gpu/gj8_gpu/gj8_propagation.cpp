/*
 * Propagates a batch of satellites on the device as a series of chunk passes recorded into one
 * submission. submit_gj8_propagation checks the inputs, picks one of three kernel variants, splits
 * the steps into chunks and passes the integrator's history from chunk to chunk through two
 * buffers used in turn. The chunks write into one output buffer, where the trajectory rows are
 * followed by one completion word per satellite. read_back_gj8_output and verify_gj8_completion
 * compare those words with the step count, so a run the device cut short is reported as a failure.
 */
#include "gpu/gj8_gpu/gj8_propagation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/environment.hpp"
#include "gpu/detail/gj8_propagation.hpp"
#include "gpu/gj8_gpu/gj8_pipeline.hpp"
#include "gpu/gj8_gpu/gj8_sources.hpp"
#include "gpu/pipeline_cache.hpp"
#include "log/log.hpp"

namespace nv::gpu {

namespace detail {
// Forces the chunk sizes when not zero: the upper 32 bits are the steps of the first chunk, the
// lower 32 those of the later ones. For example, (2 << 32) | 5 gives 2 and then 5.
std::atomic<std::uint64_t> gj8_chunk_steps_override{0};
// A one-shot switch: the next submission that gets as far as binding its output clears it and
// binds a staging buffer there instead.
std::atomic<bool> gj8_break_next_binding{false};
}  // namespace detail

namespace {

constexpr std::string_view LOG_TARGET = "norvane::gpu::gj8_gpu";
constexpr std::uint64_t ROW_BYTES = 48;
constexpr std::uint64_t HISTORY_BYTES = GJ8_HISTORY_VALUES * 8;
constexpr std::uint64_t EPOCH_RECORD_BYTES = GJ8_EPOCH_RECORD_FLOATS * 4;

// A double as the (hi, lo) pair of 32-bit floats the kernel adds back in 64 bits.
std::pair<float, float> split_pair(double x) {
  // For 398600.4418 hi becomes 398600.4375 and lo about 0.0043, so the pair keeps digits that one
  // float drops. The subtraction has to run in 64 bits, or lo would come out as zero.
  const float hi = static_cast<float>(x);
  return {hi, static_cast<float>(x - static_cast<double>(hi))};
}

DeviceFailure not_taken(std::string why) { return DeviceFailure{DeviceFailure::Kind::NotTaken, std::move(why)}; }

DeviceFailure device_failure(std::string why) {
  return DeviceFailure{DeviceFailure::Kind::DeviceError, std::move(why)};
}

WGPUStringView view_of(std::string_view text) { return WGPUStringView{text.data(), text.size()}; }

// Times one phase when NORVANE_GPU_PROFILE is present as it starts.
class PhaseTimer {
 public:
  PhaseTimer() {
    if (env_get("NORVANE_GPU_PROFILE").has_value()) started_ = std::chrono::steady_clock::now();
  }
  void log(std::string_view phase) const {
    if (started_)
      log_seconds(phase, std::chrono::duration<double>(std::chrono::steady_clock::now() - *started_).count());
  }
  void log_seconds(std::string_view phase, double seconds) const {
    if (started_) NV_DEBUG(LOG_TARGET, "[gj8_gpu] {} = {:.3f} s", phase, seconds);
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> started_;
};

// Creates a buffer and queues its contents. The size is rounded up to a multiple of four, which
// queue writes require, and is at least 8: 10 bytes give 12, and none give 8. The copy is padded
// with zeros to that size, so the write does not read past the caller's data. A failed creation
// skips the write and returns a holder of null, which callers have to check.
Buffer create_buffer_holding(const GpuContext& context, std::string_view label, WGPUBufferUsage usage,
                             std::span<const std::byte> bytes) {
  const std::uint64_t size = std::max<std::uint64_t>(8, (bytes.size() + 3) / 4 * 4);
  WGPUBufferDescriptor descriptor = WGPU_BUFFER_DESCRIPTOR_INIT;
  descriptor.label = view_of(label);
  descriptor.usage = usage | WGPUBufferUsage_CopyDst;
  descriptor.size = size;
  Buffer buffer(context.api, context.api->DeviceCreateBuffer(context.device, &descriptor), size);
  if (!bytes.empty() && buffer.get() != nullptr) {
    std::vector<std::byte> padded(bytes.begin(), bytes.end());
    padded.resize(size);
    context.api->QueueWriteBuffer(context.queue, buffer.get(), 0, padded.data(), padded.size());
  }
  return buffer;
}

// The values index the pipeline cells, so they must run from 0 without gaps, and a new variant
// needs a larger cell array.
enum class Variant { NoDrag, Table, Fused };

struct PipelineCell {
  std::once_flag once;
  WGPUComputePipeline pipeline = nullptr;
};

// Builds a variant when it is first asked for and keeps it for the process, one cell each, so an
// unused variant costs no compile time. The first call's context and resources decide the result.
// A failure is kept as well: the cell stays null and later calls return null without a new
// attempt.
WGPUComputePipeline propagation_pipeline(const GpuContext& context, const Gj8DeviceResources& resources,
                                         Variant variant) {
  static PipelineCell cells[3];
  PipelineCell& cell = cells[static_cast<int>(variant)];
  std::call_once(cell.once, [&] {
    if (!context.shader_f64) return;
    switch (variant) {
      case Variant::NoDrag:
        cell.pipeline = build_gj8_shader_source(context, resources.propagation_pipeline_layout, "gj8_no_drag",
                                                gj8_no_drag_source(context.two_product));
        break;
      case Variant::Table:
        cell.pipeline = build_gj8_shader_source(context, resources.propagation_pipeline_layout, "gj8_nrlmsise",
                                                gj8_nrlmsise_source(context.two_product));
        break;
      case Variant::Fused:
        if (auto source = gj8_nrlmsise_fused_source(context.two_product)) {
          cell.pipeline =
              build_gj8_shader_source(context, resources.propagation_pipeline_layout, "gj8_nrlmsise_fused", *source);
        } else {
          NV_WARN(LOG_TARGET, "[gj8_gpu] the in-kernel density variant cannot be assembled: {}",
                  source.error().message);
        }
        break;
    }
    if (cell.pipeline != nullptr) save_pipeline_cache(context);
  });
  return cell.pipeline;
}

std::uint64_t output_row_bytes(std::uint64_t n_sats, std::uint64_t n_steps) {
  return ROW_BYTES * n_sats * (n_steps + GJ8_STARTUP_ROWS);
}

// The completion words (one double per satellite) follow the rows.
std::uint64_t completion_bytes(std::uint64_t n_sats) { return 8 * n_sats; }

// Returns the reason to decline a run, or nothing when it may go ahead. The pointer test has to
// come first, since the later ones dereference those pointers. Sizes are worked out in 64 bits and
// compared with what the kernel can index, with what the buffers hold and with the device's
// limits.
std::optional<std::string> check_inputs(const Gj8PassInputs& in, const DensityTableSource& density) {
  if (in.context == nullptr || in.resources == nullptr || in.buffers == nullptr || in.epoch_data == nullptr)
    return "the propagation inputs are incomplete";
  // Written as a negated comparison so that a NaN step, for which every ordered comparison is
  // false, is refused too.
  if (!(in.h > 0) || !std::isfinite(in.h)) return "the step is not a positive finite number of seconds";
  if (in.startup_epoch_count < GJ8_STARTUP_EPOCHS) return "the density-epoch grid lacks the start-up epochs";
  const std::uint64_t n = in.n_sats;
  // The grid has the start-up epochs followed by one epoch per step, and the density table and the
  // epoch data must both cover it.
  const std::uint64_t epochs = static_cast<std::uint64_t>(in.startup_epoch_count) + in.n_steps;
  const std::uint64_t rows = n * (static_cast<std::uint64_t>(in.n_steps) + GJ8_STARTUP_ROWS);
  // The kernel indexes rows, completion words and table entries with 32-bit integers.
  if (static_cast<std::uint64_t>(in.n_steps) + GJ8_STARTUP_ROWS > UINT32_MAX || rows * 6 + n > UINT32_MAX ||
      n * epochs > UINT32_MAX || n * GJ8_HISTORY_VALUES > UINT32_MAX)
    return "the run is too large for the kernel's indices";
  if (in.buffers->sat_props.size() < 16 * n || in.buffers->initial_state.size() < 48 * n ||
      in.buffers->history_a.size() < HISTORY_BYTES * n || in.buffers->history_b.size() < HISTORY_BYTES * n)
    return "the buffer set is smaller than the satellites";
  if (in.epoch_data->size() < EPOCH_RECORD_BYTES * epochs) return "the epoch data is shorter than the grid";
  if (const auto* cpu = std::get_if<DensityTableCpu>(&density)) {
    if (cpu->values.empty()) return "CPU density table buffer is initialized";
    if (cpu->values.size() != n * epochs) return "the density table does not match the satellites and epochs";
  }
  if (const auto* gpu = std::get_if<DensityTableGpu>(&density)) {
    if (gpu->buffer == nullptr || gpu->buffer->size() < 8 * n * epochs)
      return "the density table does not match the satellites and epochs";
  }
  // Satellites are dispatched along x alone, without folding, so the workgroup count itself must
  // fit the device's limit for one dimension.
  const std::uint64_t groups = (n + GJ8_WORKGROUP_SIZE - 1) / GJ8_WORKGROUP_SIZE;
  const std::uint64_t sizes[] = {gj8_output_buffer_bytes(n, in.n_steps + GJ8_STARTUP_ROWS), 8 * n * epochs,
                                 EPOCH_RECORD_BYTES * epochs};
  if (!fits_device_limits(*in.context, sizes, n) || groups > in.context->limits.maxComputeWorkgroupsPerDimension)
    return "the run passes the device's limits";
  return std::nullopt;
}

// Loop iterations of one invocation, estimated from the kernel's loops: the Legendre rows and
// longitude terms of the field (which dominate), the few short loops of the other terms, and the
// predictor and corrector sums of a step.
std::uint64_t evaluation_iterations(std::uint32_t degree, std::uint32_t force_flags, bool fused) {
  // For degree 36 with gravity on and no fused drag the sum is 120 + 40 + 36 + 36 * 39 / 2 = 898.
  // Degrees above GJ8_FIELD_DEGREE count as that degree, and below 2 the field adds nothing.
  const std::uint64_t d = std::min(degree, GJ8_FIELD_DEGREE);
  // The square roots, rotations and short loops of every term together.
  std::uint64_t n = 120;
  if ((force_flags & GJ8_FLAG_GRAVITY) != 0 && d >= 2) n += 40 + d + (d * (d + 3)) / 2;
  // The 32-bit atmosphere in the kernel: about 150 measured, doubled.
  if (fused && (force_flags & GJ8_FLAG_DRAG) != 0 && (force_flags & GJ8_FLAG_DRAG_NRLMSISE) != 0) n += 300;
  return n;
}

// Software adapters (lavapipe) stop all loops of one invocation once it has run 65,535 loop
// iterations in total, across every loop it entered.
constexpr std::uint64_t SOFTWARE_LOOP_BUDGET = 65535;

}  // namespace

namespace detail {

// Fills the kernel's parameters for one chunk. n_steps and chunk_start_step describe the chunk,
// while total_n_steps covers the whole run with its start-up rows and is the same for all chunks.
// The stride is the field degree plus one because degrees count from zero. The start-up flag may
// be set for the first chunk only, since later chunks continue from a stored history.
Gj8ParamsRecord gj8_params_record(const Gj8PassInputs& in, const Gj8Chunk& chunk, bool first) {
  Gj8ParamsRecord p;
  p.n_sats = in.n_sats;
  p.n_steps = chunk.n_steps;
  p.force_flags = in.force_flags;
  p.gravity_degree = in.gravity_degree;
  std::tie(p.mu_hi, p.mu_lo) = split_pair(in.mu);
  std::tie(p.r_eq_hi, p.r_eq_lo) = split_pair(in.r_eq);
  p.omega_earth = in.omega_earth;
  std::tie(p.mu_sun_hi, p.mu_sun_lo) = split_pair(in.mu_sun);
  std::tie(p.mu_moon_hi, p.mu_moon_lo) = split_pair(in.mu_moon);
  std::tie(p.srp_pressure_hi, p.srp_pressure_lo) = split_pair(in.srp_pressure);
  std::tie(p.au_km_hi, p.au_km_lo) = split_pair(in.au_km);
  p.earth_radius = in.shadow_earth_radius;
  p.sun_radius = in.shadow_sun_radius;
  std::tie(p.h_hi, p.h_lo) = split_pair(in.h);
  p.gravity_buf_stride = in.resources->field_degree + 1;
  p.chunk_start_step = chunk.start_step;
  p.total_n_steps = in.n_steps + GJ8_STARTUP_ROWS;
  p.startup_epoch_count = in.startup_epoch_count;
  p.do_rk4_startup = first ? 1 : 0;
  return p;
}

Buffer create_gj8_params_buffer(const GpuContext& context, const Gj8ParamsRecord& record) {
  // The record's bytes go to the device as they are, so its field order has to match the kernel's
  // uniform block.
  return create_buffer_holding(context, "gj8_params", WGPUBufferUsage_Uniform, std::as_bytes(std::span(&record, 1)));
}

}  // namespace detail

// Chooses how many steps the first and the later chunks take. A forced setting wins, and adapters
// other than software ones get the default sizes. For a software adapter the loop budget is
// divided by the estimated cost of a step, with the start-up charged to the first chunk as 49
// evaluations.
Gj8ChunkSteps gj8_chunk_steps(const GpuContext& context, std::uint32_t gravity_degree, std::uint32_t force_flags,
                              bool fused) {
  if (const std::uint64_t forced = detail::gj8_chunk_steps_override.load(); forced != 0)
    return {static_cast<std::uint32_t>(forced >> 32), static_cast<std::uint32_t>(forced)};
  if (context.adapter.device_type != DeviceType::Cpu) return {};
  // A fifth kept back for what the estimate misses (measured at degree 36: the start-up and 27
  // steps, or about 75 later steps, fit the cap; this plan takes 8 and 55).
  const std::uint64_t budget = SOFTWARE_LOOP_BUDGET * 4 / 5;
  const std::uint64_t per_evaluation = evaluation_iterations(gravity_degree, force_flags, fused);
  const std::uint64_t per_step = per_evaluation + 40;
  const std::uint64_t startup = 49 * per_evaluation + 400;
  // The lower bound of one step lets the run advance even when a single step is estimated above
  // the budget.
  const std::uint64_t rest = std::clamp<std::uint64_t>(budget / per_step, 1, GJ8_STEPS_PER_CHUNK);
  // The comparison keeps the unsigned subtraction from wrapping. With gravity of degree 36 and the
  // fused atmosphere an evaluation counts 1198, so the start-up needs 49 * 1198 + 400 = 59,102 of
  // 52,428 iterations; the first chunk then takes no steps and does the start-up alone.
  const std::uint64_t first = startup >= budget ? 0 : std::min<std::uint64_t>((budget - startup) / per_step, rest);
  return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(rest)};
}

// The first chunk is there even with zero steps, because it carries the start-up. With 100 steps
// and sizes 8 and 55 the plan is 0 to 8, 8 to 63 and 63 to 100. Raising rest to at least 1 keeps
// the loop from running forever.
std::vector<Gj8Chunk> plan_gj8_chunks(std::uint32_t n_steps, Gj8ChunkSteps steps) {
  const std::uint32_t rest = std::max<std::uint32_t>(steps.rest, 1);
  std::vector<Gj8Chunk> chunks{{0, std::min(n_steps, steps.first)}};
  std::uint32_t done = chunks.front().n_steps;
  while (done < n_steps) {
    const std::uint32_t count = std::min(n_steps - done, rest);
    chunks.push_back({done, count});
    done += count;
  }
  return chunks;
}

// Allocates what a batch of satellites needs: properties, six doubles of initial state each, and
// the two history buffers the chunks alternate between. The histories get no contents here; chunk
// 0 writes the first of them.
DeviceResult<Gj8BufferSet> create_gj8_buffer_set(const GpuContext& context, std::span<const Gj8SatProps> props,
                                                 std::span<const double> initial_states) {
  const std::uint64_t n = props.size();
  if (initial_states.size() != 6 * n)
    return std::unexpected(not_taken("the initial states do not match the satellites"));
  const std::uint64_t sizes[] = {HISTORY_BYTES * n, 48 * n, 16 * n};
  if (!fits_device_limits(context, sizes, n)) return std::unexpected(not_taken("the chunk passes the device's limits"));
  const std::uint64_t errors_before = device_error_count();
  Gj8BufferSet set;
  set.sat_props = create_buffer_holding(context, "gj8_sat_props", WGPUBufferUsage_Storage, std::as_bytes(props));
  set.initial_state =
      create_buffer_holding(context, "gj8_initial_state", WGPUBufferUsage_Storage, std::as_bytes(initial_states));
  // An empty chunk still binds one double: the kernel's arrays of doubles need 8 bytes at least.
  set.history_a = create_output_buffer(context, "gj8_history_a", std::max<std::uint64_t>(HISTORY_BYTES * n, 8));
  set.history_b = create_output_buffer(context, "gj8_history_b", std::max<std::uint64_t>(HISTORY_BYTES * n, 8));
  // A refused buffer can still come back with a handle, so the error count is tested along with
  // the handles.
  if (set.sat_props.get() == nullptr || set.initial_state.get() == nullptr || set.history_a.get() == nullptr ||
      set.history_b.get() == nullptr || device_error_count() != errors_before)
    return std::unexpected(device_failure("the device refused the propagation buffers: " + last_device_error()));
  return set;
}

// Records all chunks, submits them together and returns the output while it is still on the
// device. A run that is declined comes back as NotTaken before any pass is submitted. Success
// shows that the device finished the submission, not that each satellite reached its last step;
// the completion words tell that when they are read.
DeviceResult<Gj8Output> submit_gj8_propagation(const Gj8PassInputs& inputs, const DensityTableSource& density,
                                               bool fused) {
  if (auto why = check_inputs(inputs, density)) return std::unexpected(not_taken(std::move(*why)));
  const GpuContext& context = *inputs.context;
  const Gj8DeviceResources& resources = *inputs.resources;
  if (!context.shader_f64) return std::unexpected(not_taken("the device lacks 64-bit shader floats"));
  const PhaseTimer total_timer;
  const PhaseTimer setup_timer;
  const std::uint64_t errors_before = device_error_count();

  const bool drag_model = (inputs.force_flags & GJ8_FLAG_DRAG_NRLMSISE) != 0;
  // Without the NRLMSISE flag the no-drag kernel is used, whatever fused says.
  const Variant variant = drag_model ? (fused ? Variant::Fused : Variant::Table) : Variant::NoDrag;
  // Declared outside the branch because table may point at it until the bind groups below have
  // been made. If the source holds neither a CPU nor a GPU table, the dummy table fills the
  // binding, which the layout needs in any case.
  Buffer cpu_table;
  const Buffer* table = &resources.dummy_density_table;
  if (const auto* cpu = std::get_if<DensityTableCpu>(&density)) {
    cpu_table =
        create_buffer_holding(context, "gj8_density_table", WGPUBufferUsage_Storage, std::as_bytes(cpu->values));
    table = &cpu_table;
  } else if (const auto* gpu = std::get_if<DensityTableGpu>(&density)) {
    table = gpu->buffer;
  }

  const std::uint64_t row_bytes = output_row_bytes(inputs.n_sats, inputs.n_steps);
  Gj8Output output;
  output.buffer = create_output_buffer(context, "gj8_output",
                                       gj8_output_buffer_bytes(inputs.n_sats, inputs.n_steps + GJ8_STARTUP_ROWS));
  output.byte_size = row_bytes;
  output.n_sats = inputs.n_sats;
  output.n_steps = inputs.n_steps;

  WGPUComputePipeline pipeline = propagation_pipeline(context, resources, variant);
  if (pipeline == nullptr) {
    return std::unexpected(not_taken(variant == Variant::Fused
                                         ? "the in-kernel density variant of the propagation kernel is not available"
                                         : "the propagation kernel did not build"));
  }
  setup_timer.log("propagate.buffers_setup");

  const std::vector<Gj8Chunk> chunks =
      plan_gj8_chunks(inputs.n_steps, gj8_chunk_steps(context, inputs.gravity_degree, inputs.force_flags, fused));
  const Gj8BufferSet& set = *inputs.buffers;
  Buffer refused;
  const Buffer* output_binding = &output.buffer;
  // The exchange reads and clears the switch in one step, so one submission at most takes it. The
  // staging buffer has the output's size but not its kind, which makes the device refuse the
  // binding and takes the run down the error path.
  if (detail::gj8_break_next_binding.exchange(false)) {
    refused = create_staging_buffer(context, "gj8_refused_output", output.buffer.size());
    output_binding = &refused;
  }
  std::vector<Buffer> params;
  std::vector<WGPUBindGroup> groups;
  std::vector<ComputePass> passes;
  params.reserve(chunks.size());
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    params.push_back(detail::create_gj8_params_buffer(context, detail::gj8_params_record(inputs, chunks[k], k == 0)));
    const Buffer* group_1[] = {inputs.epoch_data, &params.back(), &resources.weights, &resources.inline_barrier, table};
    groups.push_back(create_bind_group(context, resources.propagation_layout_1, "gj8_bg1_chunk", group_1));
    // Chunk 0 reads the initial states and writes history A; then odd chunks read A and write B,
    // even chunks read B and write A.
    const Buffer* reads = k == 0 ? &set.initial_state : (k % 2 == 1 ? &set.history_a : &set.history_b);
    const Buffer* writes = k % 2 == 0 ? &set.history_a : &set.history_b;
    // Rounds up so that a last, partly filled workgroup still covers the remaining satellites.
    const auto workgroups = static_cast<std::uint32_t>((inputs.n_sats + GJ8_WORKGROUP_SIZE - 1) / GJ8_WORKGROUP_SIZE);
    passes.push_back(ComputePass{"gj8_chunk_pass",
                                 pipeline,
                                 resources.propagation_layout_0,
                                 "gj8_bg0_chunk",
                                 {reads, output_binding, &set.sat_props, writes},
                                 DispatchFold{workgroups, 1, GJ8_WORKGROUP_SIZE},
                                 {groups.back(), resources.force_model_bind_group}});
  }
  // The submission waits for its first completion word: a software device runs the next
  // submission (a read-back, a density pass) only behind this one, inside the submit call, where
  // neither Ctrl-C nor the read-back deadline is seen; the wait for a mapping sees both.
  const Buffer finished = create_staging_buffer(context, "gj8_finished_word", 8);
  // The offset row_bytes skips the trajectory rows, so the eight bytes copied are satellite 0's
  // completion word.
  const ReadBack finished_read[] = {{&output.buffer, &finished, row_bytes}};
  PassTimings timings;
  auto submitted = run_passes(context, "gj8_chunks_encoder", passes, finished_read, &timings);
  // Released before the result is examined, so that the error returns below do not leak the
  // groups.
  for (WGPUBindGroup group : groups)
    if (group != nullptr) context.api->BindGroupRelease(group);
  if (!submitted) return std::unexpected(submitted.error());
  if (device_error_count() != errors_before)
    return std::unexpected(device_failure("the device reported an error in the propagation: " + last_device_error()));
  total_timer.log_seconds("propagate.dispatch_all_chunks", timings.record);
  total_timer.log("propagate.enqueue_total");
  return output;
}

namespace {

// The buffer's bytes from `offset`, `size` of them, through the shared read-back (deadline, mapping
// failures, device errors).
DeviceResult<std::vector<std::uint32_t>> read_range(const GpuContext& context, const Buffer& buffer,
                                                    std::uint64_t offset, std::uint64_t size, PassTimings& timings) {
  const std::uint64_t errors_before = device_error_count();
  // The staging buffer is never below 8 bytes, so for an empty range the words returned may exceed
  // size; the test below therefore refuses only a shorter result.
  Buffer staging = create_staging_buffer(context, "gj8_staging", std::max<std::uint64_t>(size, 8));
  const ReadBack reads[] = {{&buffer, &staging, offset}};
  auto words = run_passes(context, "gj8_readback_encoder", {}, reads, &timings);
  if (!words) return std::unexpected(words.error());
  if (device_error_count() != errors_before)
    return std::unexpected(device_failure("the device reported an error in the read-back: " + last_device_error()));
  if (words->empty() || (*words)[0].size() * 4 < size)
    return std::unexpected(device_failure("the read-back is shorter than the output"));
  return std::move((*words)[0]);
}

DeviceResult<void> check_completion(const Gj8Output& output, std::span<const std::uint32_t> words) {
  // A finished satellite holds its step count plus one. The extra one keeps a run of zero steps
  // distinguishable from a word still at zero, which would otherwise look complete. Counts of this
  // size are exact in a double, so the comparison needs no tolerance.
  const double expected = static_cast<double>(output.n_steps) + 1;
  for (std::uint32_t s = 0; s < output.n_sats; ++s) {
    double done = 0;
    // Each word is a double spread over two 32-bit words, so satellite 3 sits at words 6 and 7.
    std::memcpy(&done, words.data() + 2 * static_cast<std::size_t>(s), 8);
    if (done != expected) {
      return std::unexpected(
          device_failure(fmt::format("the device stopped the propagation of satellite {} before its last step", s)));
    }
  }
  return {};
}

}  // namespace

// Fetches the rows and the completion words in one copy and returns the rows alone. Completion is
// checked before anything is decoded, so a caller does not get rows from a run that stopped early.
DeviceResult<std::vector<double>> read_back_gj8_output(const GpuContext& context, const Gj8Output& output) {
  if (output.buffer.get() == nullptr) return std::unexpected(device_failure("there is no propagation output"));
  const PhaseTimer wait_timer;
  const std::uint64_t size = output.byte_size + completion_bytes(output.n_sats);
  PassTimings timings;
  auto words = read_range(context, output.buffer, 0, size, timings);
  if (!words) return std::unexpected(words.error());
  wait_timer.log_seconds("propagate.readback_poll_wait", timings.wait);
  const PhaseTimer decode_timer;
  // Marks where the completion words begin, counted in 32-bit words. Two satellites with ten rows
  // each take 960 bytes, so their completion words start at word 240 and fill the last 16 bytes.
  const std::size_t row_words = output.byte_size / 4;
  if (auto complete = check_completion(output, std::span(*words).subspan(row_words)); !complete)
    return std::unexpected(complete.error());
  std::vector<double> values(output.byte_size / 8);
  std::memcpy(values.data(), words->data(), values.size() * 8);
  decode_timer.log("propagate.readback_decode");
  return values;
}

// Makes the same check as the full read-back but copies just the 8 bytes per satellite after the
// rows, for use when the trajectory itself stays on the device.
DeviceResult<void> verify_gj8_completion(const GpuContext& context, const Gj8Output& output) {
  if (output.buffer.get() == nullptr) return std::unexpected(device_failure("there is no propagation output"));
  PassTimings timings;
  auto words = read_range(context, output.buffer, output.byte_size, completion_bytes(output.n_sats), timings);
  if (!words) return std::unexpected(words.error());
  return check_completion(output, *words);
}

}  // namespace nv::gpu
