/*
 * Runs compute work on the GPU and brings the results back as 32-bit words, turning device trouble
 * into DeviceFailure values. A caller first obtains the context from device_for_path, checks sizes
 * with fits_device_limits, creates its buffers and folds its item count into a workgroup grid. It
 * then hands passes and read-backs to run_passes, which records everything into one command
 * buffer, submits it, maps the staging buffers and copies them out. The device error counter ties
 * these steps together: run_passes samples it before recording and compares it before submission
 * and again after the copy. Staging buffers must stay alive until run_passes returns.
 */
#include "gpu/submission.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "gpu/detail/read_back.hpp"
#include "parallel/cancel.hpp"

namespace nv::gpu {

namespace detail {
// Loaded once at the start of each wait, so a new value affects later waits and not one already
// running.
std::atomic<std::chrono::milliseconds> read_back_deadline{DEFAULT_READ_BACK_DEADLINE};
// A one-shot switch: run_passes clears it as it reads it, so setting it fails a single read-back.
// A run that ends earlier, by a refusal, the deadline or a stop, leaves it set for the next one.
std::atomic<bool> fail_next_mapping{false};
}  // namespace detail

namespace {

// Divisor for turning items into workgroups. The kernels dispatched with these folds must use the
// same size, or the grid would not match the item count.
constexpr std::uint64_t WORKGROUP_SIZE = 256;

// Carries an explicit length, so the text needs no terminating null, but it points into the
// caller's characters, which must outlive the API call that reads them.
WGPUStringView view_of(std::string_view text) { return WGPUStringView{text.data(), text.size()}; }

// The handle may come back null when creation fails; the functions below that upload data test
// get() before they write. The size is kept beside the handle because run_passes later derives
// copy and mapping lengths from it.
Buffer create_buffer(const GpuContext& context, std::string_view label, WGPUBufferUsage usage, std::uint64_t size) {
  WGPUBufferDescriptor descriptor = WGPU_BUFFER_DESCRIPTOR_INIT;
  descriptor.label = view_of(label);
  descriptor.usage = usage;
  descriptor.size = size;
  return Buffer(context.api, context.api->DeviceCreateBuffer(context.device, &descriptor), size);
}

// The outcome of one mapping request: 0 pending, 1 mapped, 2 failed. The callback owns one
// reference, so a callback that arrives after the waiting call gave up (its deadline passed, its
// buffers released) still writes into live memory.
struct MapOutcome {
  std::atomic<int> state{0};
};

// Runs once per request, at a moment the implementation picks, which is why the state is atomic.
// Deleting the heap-allocated shared_ptr drops only the callback's reference; the waiting side
// holds its own.
void on_mapped(WGPUMapAsyncStatus status, WGPUStringView, void* userdata, void*) {
  auto* owner = static_cast<std::shared_ptr<MapOutcome>*>(userdata);
  (*owner)->state.store(status == WGPUMapAsyncStatus_Success ? 1 : 2);
  delete owner;
}

enum class Wait { Answered, Deadline, Stopped };

// Polls the device without blocking until every mapping has answered, the deadline passes or the
// caller's work is asked to stop; a blocking poll has no time limit, and a device that never
// finishes must not hang the caller.
Wait wait_for_mappings(const GpuContext& context, const std::vector<std::shared_ptr<MapOutcome>>& outcomes) {
  // A steady clock keeps the deadline unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + detail::read_back_deadline.load();
  auto pause = std::chrono::microseconds(50);
  while (true) {
    // Tested before the poll, so a deadline of zero returns without polling at all.
    if (std::chrono::steady_clock::now() >= deadline) return Wait::Deadline;
    if (parallel::stop_requested()) return Wait::Stopped;
    context.api->DevicePoll(context.device, 0, nullptr);
    bool all = true;
    // Failed mappings count as answered too, so Answered does not mean success and the caller must
    // still look at each state. With an empty list the result is Answered after a single poll,
    // whether or not the GPU has finished.
    for (const auto& outcome : outcomes) all = all && outcome->state.load() != 0;
    if (all) return Wait::Answered;
    std::this_thread::sleep_for(pause);
    // Doubles the sleep from 50 microseconds through 100, 200 and so on up to 3200, then holds at
    // 5 milliseconds. Short jobs are noticed quickly, while long ones cost little CPU time and
    // still see a stop request soon.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

// Appends the latest recorded device message when there is one, so the caller sees the cause next
// to the general description.
DeviceFailure device_error(std::string message) {
  std::string last = last_device_error();
  if (!last.empty()) message += ": " + last;
  return DeviceFailure{DeviceFailure::Kind::DeviceError, std::move(message)};
}

}  // namespace

// Each refusal here is NotTaken, meaning nothing was sent to the device; failures after recording
// has begun are DeviceError instead. Pass true when the kernel relies on exact double-single
// arithmetic.
DeviceResult<const GpuContext*> device_for_path(bool needs_double_single) {
  // The first use of the device in a process loads the library and builds the context, half a
  // second or more that nothing could interrupt: work already asked to stop does not start it,
  // and its stoppable CPU path ends the call instead. Nothing is remembered, so the next call
  // takes the device as before.
  if (parallel::stop_requested()) return std::unexpected(DeviceFailure{DeviceFailure::Kind::NotTaken, "interrupted"});
  const GpuContext* context = gpu_context();
  if (context == nullptr) return std::unexpected(DeviceFailure{DeviceFailure::Kind::NotTaken, "no GPU is available"});
  if (needs_double_single && !context->double_single_exact) {
    return std::unexpected(
        DeviceFailure{DeviceFailure::Kind::NotTaken, "double-single arithmetic is not exact on this GPU"});
  }
  return context;
}

// Spreads the workgroups over rows because one dimension has a limit. With a limit of 65535,
// 20,000,000 items need 78125 groups, giving 65535 x 2 and a row width of 16,776,960 items. The
// grid may hold more invocations than items, so kernels must ignore indexes past the end. Zero
// items still give one group, which also keeps groups_x from being a zero divisor.
DispatchFold fold_dispatch_2d(std::uint64_t items) {
  const std::uint64_t groups = items <= WORKGROUP_SIZE ? 1 : (items + WORKGROUP_SIZE - 1) / WORKGROUP_SIZE;
  const std::uint64_t groups_x = std::min<std::uint64_t>(groups, MAX_COMPUTE_WORKGROUPS_PER_DIMENSION);
  const std::uint64_t groups_y = (groups + groups_x - 1) / groups_x;
  return DispatchFold{static_cast<std::uint32_t>(groups_x), static_cast<std::uint32_t>(groups_y),
                      static_cast<std::uint32_t>(groups_x * WORKGROUP_SIZE)};
}

bool fits_device_limits(const GpuContext& context, std::span<const std::uint64_t> buffer_sizes, std::uint64_t items) {
  // Kernels index items with 32-bit integers, and the fold covers 65535 x 65535 workgroups.
  if (items > UINT32_MAX) return false;
  const DispatchFold fold = fold_dispatch_2d(items);
  if (fold.groups_y > MAX_COMPUTE_WORKGROUPS_PER_DIMENSION) return false;
  for (std::uint64_t size : buffer_sizes) {
    // Both limits apply because create_bind_group binds each buffer whole: the binding is as large
    // as the buffer itself.
    if (size > context.limits.maxBufferSize || size > context.limits.maxStorageBufferBindingSize) return false;
  }
  return true;
}

// Clearing the source's handle leaves one owner, so its destructor releases nothing. The source
// keeps its size_, so that value does not tell whether it still holds a buffer.
Buffer::Buffer(Buffer&& other) noexcept
    : api_(std::exchange(other.api_, nullptr)), buffer_(std::exchange(other.buffer_, nullptr)), size_(other.size_) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  // Without this test, self-assignment would release the very handle the object goes on holding.
  if (this != &other) {
    this->~Buffer();
    api_ = std::exchange(other.api_, nullptr);
    buffer_ = std::exchange(other.buffer_, nullptr);
    size_ = other.size_;
  }
  return *this;
}

Buffer::~Buffer() {
  if (buffer_ != nullptr) api_->BufferRelease(buffer_);
}

Buffer create_input_buffer(const GpuContext& context, std::string_view label, std::span<const std::byte> bytes) {
  // A zero-sized binding is invalid; an empty array still gets one word.
  const std::uint64_t size = std::max<std::uint64_t>(4, (bytes.size() + 3) / 4 * 4);
  Buffer buffer = create_buffer(context, label, WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst, size);
  if (!bytes.empty() && buffer.get() != nullptr) {
    // Queue writes need a length that is a multiple of four, so the data goes through a
    // zero-filled copy: 5 bytes are sent as 8. Writing the rounded length straight from the span
    // would read past its end.
    std::vector<std::byte> padded(bytes.begin(), bytes.end());
    padded.resize(size);
    context.api->QueueWriteBuffer(context.queue, buffer.get(), 0, padded.data(), padded.size());
  }
  return buffer;
}

// Raises sizes below four but does not round larger ones, so the caller chooses a multiple of four
// itself.
Buffer create_output_buffer(const GpuContext& context, std::string_view label, std::uint64_t size) {
  return create_buffer(context, label, WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc,
                       std::max<std::uint64_t>(4, size));
}

// An output buffer that starts with given contents, for kernels that update data in place; it
// needs CopyDst for the upload and CopySrc for the later read-back. Padding works as in
// create_input_buffer.
Buffer create_output_buffer_holding(const GpuContext& context, std::string_view label,
                                    std::span<const std::byte> bytes) {
  const std::uint64_t size = std::max<std::uint64_t>(4, (bytes.size() + 3) / 4 * 4);
  Buffer buffer =
      create_buffer(context, label, WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst, size);
  if (!bytes.empty() && buffer.get() != nullptr) {
    std::vector<std::byte> padded(bytes.begin(), bytes.end());
    padded.resize(size);
    context.api->QueueWriteBuffer(context.queue, buffer.get(), 0, padded.data(), padded.size());
  }
  return buffer;
}

// The size chosen here fixes how many words run_passes returns for this read-back, and one that is
// not a multiple of four makes the read-back fail there.
Buffer create_staging_buffer(const GpuContext& context, std::string_view label, std::uint64_t size) {
  return create_buffer(context, label, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst,
                       std::max<std::uint64_t>(4, size));
}

Buffer create_params_buffer(const GpuContext& context, std::string_view label, std::array<std::uint32_t, 4> fields) {
  Buffer buffer = create_buffer(context, label, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst, sizeof(fields));
  if (buffer.get() != nullptr)
    context.api->QueueWriteBuffer(context.queue, buffer.get(), 0, fields.data(), sizeof(fields));
  return buffer;
}

// Rounds up to 16 bytes, so 20 bytes become 32. Unlike the storage variants it also writes when
// the input is empty, sending 16 zero bytes.
Buffer create_uniform_buffer(const GpuContext& context, std::string_view label, std::span<const std::byte> bytes) {
  const std::uint64_t size = std::max<std::uint64_t>(16, (bytes.size() + 15) / 16 * 16);
  Buffer buffer = create_buffer(context, label, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst, size);
  if (buffer.get() != nullptr) {
    std::vector<std::byte> padded(bytes.begin(), bytes.end());
    padded.resize(size);
    context.api->QueueWriteBuffer(context.queue, buffer.get(), 0, padded.data(), padded.size());
  }
  return buffer;
}

// Binding numbers follow the position in the span, so the order must match the layout and the
// shader. The caller owns the returned group and must release it, as run_passes does.
WGPUBindGroup create_bind_group(const GpuContext& context, WGPUBindGroupLayout layout, std::string_view label,
                                std::span<const Buffer* const> buffers) {
  std::vector<WGPUBindGroupEntry> entries;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
    entry.binding = static_cast<std::uint32_t>(i);
    entry.buffer = buffers[i]->get();
    entry.offset = 0;
    entry.size = WGPU_WHOLE_SIZE;
    entries.push_back(entry);
  }
  WGPUBindGroupDescriptor group_descriptor = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
  group_descriptor.label = view_of(label);
  group_descriptor.layout = layout;
  group_descriptor.entryCount = entries.size();
  group_descriptor.entries = entries.data();
  return context.api->DeviceCreateBindGroup(context.device, &group_descriptor);
}

// Returns one vector per read-back, in the same order, or a failure and no partial results. Passes
// run in span order, so a later one can use what an earlier one wrote. Timings may be null;
// otherwise values are added to it, so one object can total several calls.
DeviceResult<std::vector<std::vector<std::uint32_t>>> run_passes(const GpuContext& context,
                                                                 std::string_view encoder_label,
                                                                 std::span<const ComputePass> passes,
                                                                 std::span<const ReadBack> read_backs,
                                                                 PassTimings* timings) {
  const WgpuApi& api = *context.api;
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
  };
  const Clock::time_point recording = Clock::now();
  const std::uint64_t errors_before = device_error_count();

  std::vector<WGPUBindGroup> bind_groups;
  auto release_bind_groups = [&] {
    for (WGPUBindGroup group : bind_groups)
      if (group != nullptr) api.BindGroupRelease(group);
  };

  WGPUCommandEncoderDescriptor encoder_descriptor = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
  encoder_descriptor.label = view_of(encoder_label);
  WGPUCommandEncoder encoder = api.DeviceCreateCommandEncoder(context.device, &encoder_descriptor);
  for (const ComputePass& pass : passes) {
    bind_groups.push_back(create_bind_group(context, pass.layout, pass.bind_group_label, pass.bindings));

    WGPUComputePassDescriptor pass_descriptor = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
    pass_descriptor.label = view_of(pass.label);
    WGPUComputePassEncoder encoder_pass = api.CommandEncoderBeginComputePass(encoder, &pass_descriptor);
    api.ComputePassEncoderSetPipeline(encoder_pass, pass.pipeline);
    api.ComputePassEncoderSetBindGroup(encoder_pass, 0, bind_groups.back(), 0, nullptr);
    // Group 0 is built here from the pass's bindings; these ready-made groups take indexes from 1
    // upward and remain the property of whoever made them.
    for (std::size_t g = 0; g < pass.later_groups.size(); ++g)
      api.ComputePassEncoderSetBindGroup(encoder_pass, static_cast<std::uint32_t>(g + 1), pass.later_groups[g], 0,
                                         nullptr);
    api.ComputePassEncoderDispatchWorkgroups(encoder_pass, pass.fold.groups_x, pass.fold.groups_y, 1);
    api.ComputePassEncoderEnd(encoder_pass);
    api.ComputePassEncoderRelease(encoder_pass);
  }
  for (const ReadBack& read : read_backs) {
    // Clamping the offset keeps the subtraction below from wrapping around. For an output of 100
    // bytes, offset 40 and a staging buffer of 80, 60 bytes are copied; an offset past the end
    // copies none.
    const std::uint64_t offset = std::min(read.offset, read.output->size());
    api.CommandEncoderCopyBufferToBuffer(encoder, read.output->get(), offset, read.staging->get(), 0,
                                         std::min(read.output->size() - offset, read.staging->size()));
  }
  WGPUCommandBuffer commands = api.CommandEncoderFinish(encoder, nullptr);
  api.CommandEncoderRelease(encoder);
  // The finished command buffer keeps its own references to the bind groups, so they can go before
  // submission, and releasing them here covers the refusal path too.
  release_bind_groups();
  // Validation errors of the recording have reached the callback by now. The implementation
  // aborts the process when an invalid command buffer is submitted, so such work is never
  // submitted: it ends here as a device error of this operation.
  if (device_error_count() != errors_before) {
    api.CommandBufferRelease(commands);
    return std::unexpected(device_error("the device refused the GPU work"));
  }
  api.QueueSubmit(context.queue, 1, &commands);
  api.CommandBufferRelease(commands);

  std::vector<std::shared_ptr<MapOutcome>> outcomes;
  // Requested after submission, so each mapping completes only once the copy into its staging
  // buffer has; waiting for the mappings is therefore also waiting for the GPU work.
  for (const ReadBack& read : read_backs) {
    outcomes.push_back(std::make_shared<MapOutcome>());
    WGPUBufferMapCallbackInfo callback = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
    callback.mode = WGPUCallbackMode_AllowSpontaneous;
    callback.callback = on_mapped;
    // Ownership of this allocation passes to on_mapped, which deletes it; nothing here may free
    // it, even when the wait gives up.
    callback.userdata1 = new std::shared_ptr<MapOutcome>(outcomes.back());
    api.BufferMapAsync(read.staging->get(), WGPUMapMode_Read, 0, read.staging->size(), callback);
  }
  const Clock::time_point waiting = Clock::now();
  if (timings) timings->record += std::chrono::duration<double>(waiting - recording).count();
  const Wait answered = wait_for_mappings(context, outcomes);
  if (timings) timings->wait += seconds_since(waiting);
  const Clock::time_point copying = Clock::now();
  if (answered == Wait::Deadline)
    return std::unexpected(device_error("the GPU did not finish before the read-back deadline"));
  if (answered == Wait::Stopped)
    return std::unexpected(DeviceFailure{DeviceFailure::Kind::DeviceError, "the GPU work was interrupted"});
  if (detail::fail_next_mapping.exchange(false)) {
    // Unmaps what did get mapped, so the staging buffers are not left mapped after the forced
    // failure.
    for (std::size_t i = 0; i < read_backs.size(); ++i)
      if (outcomes[i]->state.load() == 1) api.BufferUnmap(read_backs[i].staging->get());
    return std::unexpected(device_error("the GPU read-back failed"));
  }

  std::vector<std::vector<std::uint32_t>> results;
  bool mapped_all = true;
  // Goes on after a failure so that every buffer that was mapped is also unmapped. Skipped entries
  // would shift the indexes of results, but any failure discards the whole list below.
  for (std::size_t i = 0; i < read_backs.size(); ++i) {
    if (outcomes[i]->state.load() != 1) {
      mapped_all = false;
      continue;
    }
    const std::uint64_t size = read_backs[i].staging->size();
    const void* range = api.BufferGetConstMappedRange(read_backs[i].staging->get(), 0, size);
    if (range == nullptr || size % 4 != 0) {
      mapped_all = false;
    } else {
      std::vector<std::uint32_t> words(size / 4);
      // The words must be copied out now, since the mapped range is no longer valid after the
      // unmap.
      std::memcpy(words.data(), range, size);
      results.push_back(std::move(words));
    }
    api.BufferUnmap(read_backs[i].staging->get());
  }
  if (timings) timings->copy += seconds_since(copying);
  // The second comparison catches errors reported after the check before submission, which would
  // otherwise let doubtful data pass as a result.
  if (!mapped_all || device_error_count() != errors_before) {
    return std::unexpected(device_error("the GPU read-back failed"));
  }
  return results;
}

}  // namespace nv::gpu
