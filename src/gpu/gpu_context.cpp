/*
 * Opens the one WebGPU device of the process and keeps a record of its errors. The first
 * gpu_context() call runs create_gpu_context, which prepares the runtime directory, lists and
 * chooses an adapter, requests a device, polls for the answer and ends with the double-single
 * self-test. A failed step on that path yields an empty optional, and since the result is kept in
 * a static, the attempt is not repeated. Later errors arrive through callbacks, which share a
 * counter and a mutex-guarded message with device_error_count and last_device_error.
 */
#include "gpu/gpu_context.hpp"

#include "core/environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "gpu/detail/device_request.hpp"
#include "gpu/ds_selftest.hpp"
#include "log/log.hpp"

namespace nv::gpu {

namespace detail {
// These three are read while the context is being created, so a change after the first
// gpu_context() call does not alter the context. ignore_device_answer keeps the wait running to
// its deadline even when the answer has come; hide_shader_f64 makes the adapter look as if it
// lacked 64-bit floats.
std::atomic<std::chrono::milliseconds> device_request_deadline{DEFAULT_DEVICE_REQUEST_DEADLINE};
std::atomic<bool> ignore_device_answer{false};
std::atomic<bool> hide_shader_f64{false};
}  // namespace detail

namespace {

constexpr std::string_view TARGET = "norvane::gpu";

// The counter is atomic so it can be read without a lock; error_mutex guards only error_message.
std::atomic<std::uint64_t> error_count{0};
std::mutex error_mutex;
std::string error_message;

// A view has three forms: null data (gives an empty string), a length of WGPU_STRLEN
// (null-terminated text) and an explicit length, where no terminator may be assumed.
std::string text_of(WGPUStringView view) {
  if (view.data == nullptr) return {};
  if (view.length == WGPU_STRLEN) return std::string(view.data);
  return std::string(view.data, view.length);
}

// The view does not own its characters, so the text must outlive every use of it.
WGPUStringView view_of(std::string_view text) { return WGPUStringView{text.data(), text.size()}; }

// Without this callback the implementation's default handler aborts the process on the first
// validation or out-of-memory error; here the error is recorded and the GPU operation that
// caused it fails instead.
void on_uncaptured_error(WGPUDevice const*, WGPUErrorType type, WGPUStringView message, void*, void*) {
  std::string text = text_of(message);
  // Log before the move below, which leaves text unspecified.
  NV_WARN(TARGET, "[norvane gpu] device error ({}): {}", static_cast<int>(type), text);
  {
    std::lock_guard lock(error_mutex);
    error_message = std::move(text);
  }
  // The count rises after the message is stored, so a reader who sees the new count finds this
  // message or a later one.
  error_count.fetch_add(1);
}

void on_device_lost(WGPUDevice const*, WGPUDeviceLostReason reason, WGPUStringView message, void*, void*) {
  // Destruction at process end is reported as a loss too; only a real loss is worth a line.
  if (reason == WGPUDeviceLostReason_Destroyed || reason == WGPUDeviceLostReason_CallbackCancelled) return;
  NV_WARN(TARGET, "[norvane gpu] device lost: {}", text_of(message));
  // Only the counter moves here; error_message keeps the text of the latest uncaptured error.
  error_count.fetch_add(1);
}

DeviceType device_type_of(WGPUAdapterType type) {
  switch (type) {
    case WGPUAdapterType_DiscreteGPU:
      return DeviceType::DiscreteGpu;
    case WGPUAdapterType_IntegratedGPU:
      return DeviceType::IntegratedGpu;
    case WGPUAdapterType_CPU:
      return DeviceType::Cpu;
    default:
      return DeviceType::Other;
  }
}

Backend backend_of(WGPUBackendType type) {
  switch (type) {
    case WGPUBackendType_Vulkan:
      return Backend::Vulkan;
    case WGPUBackendType_Metal:
      return Backend::Metal;
    case WGPUBackendType_D3D12:
      return Backend::Dx12;
    case WGPUBackendType_OpenGL:
    case WGPUBackendType_OpenGLES:
      return Backend::Gl;
    case WGPUBackendType_WebGPU:
      return Backend::BrowserWebGpu;
    default:
      return Backend::Noop;
  }
}

AdapterInfo read_adapter_info(const WgpuApi& api, WGPUAdapter adapter) {
  WGPUAdapterInfo info = WGPU_ADAPTER_INFO_INIT;
  AdapterInfo out;
  // A failed query still gives an entry with default values, which keeps the infos list
  // index-aligned with the adapter list.
  if (api.AdapterGetInfo(adapter, &info) != WGPUStatus_Success) return out;
  out.name = text_of(info.device);
  out.vendor_id = info.vendorID;
  out.device_id = info.deviceID;
  out.device_type = device_type_of(info.adapterType);
  out.driver = text_of(info.description);
  out.driver_info = text_of(info.architecture);
  out.backend = backend_of(info.backendType);
  // The strings in info belong to the implementation and end here, so text_of has to copy them
  // first.
  api.AdapterInfoFreeMembers(info);
  return out;
}

// The answer to the device request. The callback owns one reference, so an answer that comes
// after the wait gave up still writes into live memory.
struct DeviceRequest {
  // Set after device, so a waiter that sees done can rely on device being final; done with a null
  // device means the request was refused.
  std::atomic<bool> done{false};
  std::atomic<WGPUDevice> device{nullptr};
};

void on_device(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void* userdata, void*) {
  auto* owner = static_cast<std::shared_ptr<DeviceRequest>*>(userdata);
  if (status == WGPURequestDeviceStatus_Success) (*owner)->device.store(device);
  (*owner)->done.store(true);
  // Frees the heap-held reference that create_gpu_context passed as userdata; the request itself
  // lives on while the waiter still holds its own.
  delete owner;
}

// Processes the instance's events until the request is answered or the deadline passes.
bool wait_for_device(const WgpuApi& api, WGPUInstance instance, const DeviceRequest& request) {
  const auto deadline = std::chrono::steady_clock::now() + detail::device_request_deadline.load();
  // The pause doubles from 50 µs: 100, 200 and so on to 3200, then 5000 instead of 6400, so a
  // quick answer is seen early and a slow one costs little polling.
  auto pause = std::chrono::microseconds(50);
  while (true) {
    // Events are processed before the deadline is tested, so even a zero deadline gives the
    // request one chance.
    api.InstanceProcessEvents(instance);
    if (request.done.load() && !detail::ignore_device_answer.load()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

std::optional<GpuContext> create_gpu_context() {
  const WgpuApi* api = wgpu_api();
  if (api == nullptr) {
    NV_DEBUG(TARGET, "[norvane gpu] no WebGPU library found; no GPU");
    return std::nullopt;
  }
  // The result is ignored: going without a runtime directory does not stop the search for a
  // device.
  prepare_runtime_directory();

  WGPUInstance instance = api->CreateInstance(nullptr);
  if (instance == nullptr) return std::nullopt;
  // The first call, with a null array, only returns the number of adapters; the second fills the
  // array.
  const std::size_t count = api->InstanceEnumerateAdapters(instance, nullptr, nullptr);
  std::vector<WGPUAdapter> adapters(count);
  if (count > 0) api->InstanceEnumerateAdapters(instance, nullptr, adapters.data());
  std::vector<AdapterInfo> infos;
  infos.reserve(adapters.size());
  for (WGPUAdapter adapter : adapters) infos.push_back(read_adapter_info(*api, adapter));

  // The handles are raw, so each path from here on must call this exactly once.
  auto release_all = [&] {
    for (WGPUAdapter adapter : adapters) api->AdapterRelease(adapter);
    api->InstanceRelease(instance);
  };

  // The index is valid for both infos and adapters, which were filled in the same order.
  const std::optional<std::size_t> chosen = choose_adapter(infos, adapter_name_filter(), software_adapters_allowed());
  if (!chosen) {
    release_all();
    return std::nullopt;
  }
  WGPUAdapter adapter = adapters[*chosen];
  const AdapterInfo& info = infos[*chosen];
  NV_INFO(TARGET, "{}", selected_adapter_line(info));

  // The C API offers no pipeline-cache feature, so only 64-bit shader floats can be requested.
  const bool offers_f64 =
      !detail::hide_shader_f64.load() &&
      api->AdapterHasFeature(adapter, static_cast<WGPUFeatureName>(WGPUNativeFeature_ShaderF64)) != 0;
  const FeatureRequest features = requested_features(offers_f64, false);
  std::vector<WGPUFeatureName> feature_list;
  if (features.shader_f64) feature_list.push_back(static_cast<WGPUFeatureName>(WGPUNativeFeature_ShaderF64));

  WGPULimits adapter_limits = WGPU_LIMITS_INIT;
  if (api->AdapterGetLimits(adapter, &adapter_limits) != WGPUStatus_Success) {
    release_all();
    return std::nullopt;
  }
  const WGPULimits limits = requested_limits(adapter_limits);

  WGPUDeviceDescriptor descriptor = WGPU_DEVICE_DESCRIPTOR_INIT;
  descriptor.label = view_of("norvane_gpu");
  descriptor.requiredFeatureCount = feature_list.size();
  descriptor.requiredFeatures = feature_list.data();
  descriptor.requiredLimits = &limits;
  descriptor.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;
  // Nothing pumps the instance's events once the device exists, so the loss callback has to be
  // allowed to fire at any time, possibly on another thread; it therefore touches only an atomic
  // and the log.
  descriptor.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
  descriptor.deviceLostCallbackInfo.callback = on_device_lost;

  auto request = std::make_shared<DeviceRequest>();
  WGPURequestDeviceCallbackInfo callback = WGPU_REQUEST_DEVICE_CALLBACK_INFO_INIT;
  // The answer is delivered while events are processed, which is why wait_for_device must keep
  // calling InstanceProcessEvents.
  callback.mode = WGPUCallbackMode_AllowProcessEvents;
  callback.callback = on_device;
  callback.userdata1 = new std::shared_ptr<DeviceRequest>(request);
  api->AdapterRequestDevice(adapter, &descriptor, callback);
  const bool answered = wait_for_device(*api, instance, *request);
  // Not earlier, because the wait still needs the instance. info stays usable, as it refers to
  // copied data and not to the adapter.
  release_all();
  WGPUDevice device = request->device.load();
  if (!answered) {
    // A device that arrives this late is not used: the callers have gone on without one.
    if (WGPUDevice late = request->device.exchange(nullptr); late != nullptr) api->DeviceRelease(late);
    NV_WARN(TARGET, "[norvane gpu] the adapter did not hand over a device within {} s; running without a GPU",
            std::chrono::duration<double>(detail::device_request_deadline.load()).count());
    return std::nullopt;
  }
  if (device == nullptr) return std::nullopt;

  NV_INFO(TARGET, "{}", features_line(features));

  GpuContext context;
  context.api = api;
  context.device = device;
  context.queue = api->DeviceGetQueue(device);
  context.shader_f64 = features.shader_f64;
  context.adapter = info;
  context.limits = limits;
  // The self-test gets the context as an argument, with api, device, queue and limits already set.
  // It must not call gpu_context(), whose static is still being initialised by this very call.
  const DsSelfTest test = run_ds_selftest(context);
  context.two_product = test.chosen;
  context.double_single_exact = test.exact;
  return context;
}

}  // namespace

WGPULimits requested_limits(const WGPULimits& adapter) {
  // Fields not assigned below keep the initializer's undefined marker, which requests the default,
  // so they are not numbers to calculate with.
  WGPULimits limits = WGPU_LIMITS_INIT;
  limits.maxStorageBuffersPerShaderStage = adapter.maxStorageBuffersPerShaderStage;
  limits.maxStorageBufferBindingSize = adapter.maxStorageBufferBindingSize;
  limits.maxBufferSize = adapter.maxBufferSize;
  return limits;
}

std::optional<std::string> prepare_runtime_directory() {
  if (auto set = env_get("XDG_RUNTIME_DIR"); set && !set->empty()) return set;
  // A shared fixed path would let another user plant files (or a symlink) in it; a directory of
  // our own, private and checked after creation, cannot be.
  const uid_t uid = getuid();
  const std::string path = fmt::format("/tmp/norvane-runtime-{}", uid);
  // An existing directory is normal on later runs; the checks below decide whether it is
  // acceptable.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat status {};
  // lstat does not follow links, so a symlink fails the directory test. The mask 077 rejects any
  // group or other permission: mode 0750 leaves 050 and is refused.
  if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != uid ||
      (status.st_mode & 077) != 0) {
    NV_DEBUG(TARGET, "[norvane gpu] {} is not a private directory of this user; XDG_RUNTIME_DIR left unset", path);
    return std::nullopt;
  }
  // Set once, on first GPU use, before the implementation starts its threads.
  env_set("XDG_RUNTIME_DIR", path);
  return path;
}

const GpuContext* gpu_context() {
  // Initialisation of a function-local static is thread-safe and happens once, and an empty result
  // is kept just like a good one.
  static const std::optional<GpuContext> context = create_gpu_context();
  return context ? &*context : nullptr;
}

std::uint64_t device_error_count() { return error_count.load(); }

// Returns a copy made under the lock. The message is never cleared, so only a change in the count
// shows that an error is new.
std::string last_device_error() {
  std::lock_guard lock(error_mutex);
  return error_message;
}

}  // namespace nv::gpu
