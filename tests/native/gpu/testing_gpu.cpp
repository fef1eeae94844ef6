// Test-only entry points to the GPU runtime: the pure rules (adapter choice, dispatch fold,
// double-single encoding, assembly) and small real dispatches on whatever device the process has.
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "bodies/batch_integrator/gj8_epoch_record.hpp"
#include "bodies/batch_integrator/gj8_gpu_sources.hpp"
#include "gpu/adapter_choice.hpp"
#include "gpu/compute_pipeline.hpp"
#include "gpu/double_single.hpp"
#include "gpu/force_model_gpu/gj8_resources.hpp"
#include "gpu/gj8_gpu/gj8_pipeline.hpp"
#include "gpu/gj8_gpu/gj8_sample_output.hpp"
#include "gpu/ds_selftest.hpp"
#include "gpu/gpu_context.hpp"
#include "gpu/pipeline_cache.hpp"
#include "gpu/shader_sources.hpp"
#include "gpu/shaders/embedded.hpp"
#include "gpu/submission.hpp"
#include "gpu/xp_fused_gpu/xp_fused_dispatch.hpp"
#include "test_hooks.hpp"

namespace nv::py {
namespace {

using namespace nv::gpu;

// An elementwise double-single kernel: out[i] = op(a[i], b[i]) for the library's operations.
constexpr std::string_view BINARY_KERNEL = R"wgsl(
@group(0) @binding(0) var<storage, read> lhs: array<ds>;
@group(0) @binding(1) var<storage, read> rhs: array<ds>;
@group(0) @binding(2) var<storage, read_write> result: array<ds>;
@group(0) @binding(3) var<uniform> params: vec4<u32>;

@compute @workgroup_size(256)
fn ds_binary(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(local_invocation_index) lid: u32) {
    ds_set_thread_id(lid);
    let k = gid.y * params.z + gid.x;
    if (k >= params.x) {
        return;
    }
    let a = lhs[k];
    let b = rhs[k];
    var r = DS_ZERO;
    switch params.y {
        case 0u: { r = ds_add(a, b); }
        case 1u: { r = ds_sub(a, b); }
        case 2u: { r = ds_mul(a, b); }
        case 3u: { r = ds_div(a, b); }
        case 4u: { r = ds_sqrt(a); }
        case 5u: { r = ds_rem_euclid(a, b); }
        default: { r = ds_pow_two_thirds(a); }
    }
    result[k] = r;
}
)wgsl";

// The bindings are listed in the order of the @binding numbers in BINARY_KERNEL: lhs, rhs, result,
// params. The passes in `binary` and `force_device_error` list their buffers in this same order,
// so a change here has to be made in the kernel and in both passes.
FamilyLayout binary_family(const GpuContext& context) {
  FamilyLayout desc;
  desc.bind_group_layout_label = "ds_binary_bind_group_layout";
  desc.bindings = {BindingKind::ReadOnlyStorage, BindingKind::ReadOnlyStorage, BindingKind::ReadWriteStorage,
                   BindingKind::Uniform};
  desc.pipeline_layout_label = "ds_binary_pipeline_layout";
  // The kernel is joined to the double-single library in the product form the context has chosen,
  // so results come from the same arithmetic the device uses elsewhere. The last string is the
  // entry point and must equal the name of the function in the kernel text.
  desc.pipelines.push_back(PipelineEntry{"ds_binary_shader", ds_kernel_source(BINARY_KERNEL, context.two_product),
                                         "ds_binary_pipeline", "ds_binary"});
  return desc;
}

// Shared by `binary` and `force_device_error`. Asking it for the family can give null, so both
// test the pointer before they reach for `pipelines[0]`.
FamilyCell binary_cell(&binary_family);

// Inverts `device_type_name` by trying each listed type until its name matches, so the spelling is
// defined in one place only. A name that matches none of them gives Other, not an error.
DeviceType device_type_named(const std::string& name) {
  for (DeviceType type :
       {DeviceType::DiscreteGpu, DeviceType::IntegratedGpu, DeviceType::VirtualGpu, DeviceType::Other, DeviceType::Cpu})
    if (device_type_name(type) == name) return type;
  return DeviceType::Other;
}

// Same search as `device_type_named`, over the backends. An unmatched name gives Noop.
Backend backend_named(const std::string& name) {
  for (Backend backend :
       {Backend::Vulkan, Backend::Metal, Backend::Dx12, Backend::Gl, Backend::BrowserWebGpu, Backend::Noop})
    if (backend_name(backend) == name) return backend;
  return Backend::Noop;
}

// Each row is (name, device type, backend). The order of the rows is kept, so a position in the
// result is also a position in the caller's list; `choose` depends on this when it hands back the
// chosen number.
std::vector<AdapterInfo> adapters_of(const std::vector<std::array<std::string, 3>>& rows) {
  std::vector<AdapterInfo> adapters;
  for (const auto& row : rows) {
    const auto& [name, type, backend] = row;
    AdapterInfo info;
    info.name = name;
    info.device_type = device_type_named(type);
    info.backend = backend_named(backend);
    adapters.push_back(info);
  }
  return adapters;
}

std::optional<std::uint64_t> choose(std::vector<std::array<std::string, 3>> rows, std::optional<std::string> filter,
                                    bool allow_software) {
  auto chosen = choose_adapter(adapters_of(rows), filter, allow_software);
  // No acceptable adapter is an ordinary answer here, not a failure: it is passed on as an empty
  // optional.
  if (!chosen) return std::nullopt;
  return *chosen;
}

// The name is the same "x" in each call, so two keys can differ only through the type and the
// backend. The pair is returned as a tuple so that a test can compare the two parts in order.
std::tuple<std::int64_t, std::int64_t> rank_key(std::string type, std::string backend) {
  auto key = adapter_rank_key(adapters_of({{"x", type, backend}})[0]);
  return {key.first, key.second};
}

// The third value is the width with which a kernel turns its two-dimensional invocation id back
// into a linear index, as BINARY_KERNEL does with `gid.y * params.z + gid.x`. With a width of 256,
// the invocation at x = 3, y = 2 handles item 2 * 256 + 3 = 515.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> fold(std::uint64_t items) {
  const DispatchFold f = fold_dispatch_2d(items);
  return {f.groups_x, f.groups_y, f.dispatch_width};
}

std::tuple<double, double> encode(double x) {
  auto [hi, lo] = encode_ds(x);
  return {hi, lo};
}

// Both parts are narrowed to 32 bits before they are decoded, so a value that no float can hold is
// rounded first: 0.1 enters as about 0.1000000015. Parts that already are float values pass
// through unchanged.
double decode(double hi, double lo) { return decode_ds(static_cast<float>(hi), static_cast<float>(lo)); }

std::string shader_hash() { return format_shader_hash(shader_source_hash()); }
std::string strip(std::string text) { return strip_fused_regions(text); }
std::string to_f32(std::string text) { return to_f32_helpers(text); }
// The product form comes from the argument and not from a device, so both texts can be inspected
// in a process without a GPU.
std::string library(bool split) { return ds_library(split ? TwoProduct::Split : TwoProduct::Fma); }
std::string cache_directory() { return pipeline_cache_directory().string(); }

// Copies the names and texts in the order of the table, so a test sees the same sequence that the
// table defines.
std::vector<std::tuple<std::string, std::string>> table() {
  std::vector<std::tuple<std::string, std::string>> rows;
  for (const ShaderSource& entry : shader_source_table()) rows.emplace_back(entry.name, entry.text);
  return rows;
}

// Both paths come from the caller, which lets a test write into a directory of its own instead of
// the one `cache_directory` reports.
void write_cache(std::string cache, std::string sidecar, std::string blob) {
  write_pipeline_cache(cache, sidecar, blob);
}
std::optional<std::string> read_cache(std::string cache, std::string sidecar) {
  return read_pipeline_cache(cache, sidecar);
}

// Feeds made-up adapter limits to `requested_limits` and returns the three that are expected to be
// asked for. No adapter or device is involved.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> requested(std::uint64_t storage_buffers,
                                                                  std::uint64_t binding_size,
                                                                  std::uint64_t buffer_size) {
  // The initialiser marks each limit as undefined, so the adapter offers only the four values set
  // below.
  WGPULimits adapter = WGPU_LIMITS_INIT;
  adapter.maxStorageBuffersPerShaderStage = static_cast<std::uint32_t>(storage_buffers);
  adapter.maxStorageBufferBindingSize = binding_size;
  adapter.maxBufferSize = buffer_size;
  adapter.maxComputeWorkgroupsPerDimension = 1;  // offered but never requested
  const WGPULimits limits = requested_limits(adapter);
  // An undefined limit means that the device request leaves it at its default. If the workgroup
  // count offered above had been copied into the request, the three zeros returned here would make
  // the comparison in a test fail.
  if (limits.maxComputeWorkgroupsPerDimension != WGPU_LIMIT_U32_UNDEFINED) return {0, 0, 0};
  return {limits.maxStorageBuffersPerShaderStage, limits.maxStorageBufferBindingSize, limits.maxBufferSize};
}

void set_candidates(std::vector<std::string> paths) { set_wgpu_library_candidates(std::move(paths)); }

// (present, adapter name, backend, device type, shader_f64, product form, library exact)
std::tuple<bool, std::string, std::string, std::string, bool, std::string, bool> status() {
  const GpuContext* context = gpu_context();
  // The tuple keeps its seven fields when there is no context, so callers can unpack it without a
  // special case and look at the first field alone.
  if (context == nullptr) return {false, "", "", "", false, "", false};
  return {true,
          context->adapter.name,
          std::string(backend_name(context->adapter.backend)),
          std::string(device_type_name(context->adapter.device_type)),
          context->shader_f64,
          context->two_product == TwoProduct::Fma ? "fma" : "split",
          context->double_single_exact};
}

// Runs the self-test again on each call and widens its slots to doubles, which loses nothing of a
// 32-bit value. An empty list means that there is no context.
std::vector<double> diag() {
  const GpuContext* context = gpu_context();
  if (context == nullptr) return {};
  const DsSelfTest test = run_ds_selftest(*context);
  return std::vector<double>(test.slots.begin(), test.slots.end());
}

// (hi, lo) pairs of op(a[i], b[i]) computed on the device, or the failure text.
using BinaryResult = std::tuple<std::vector<double>, std::string>;
// The length of `a` sets the number of items, and the kernel checks its index against that number
// only, so `b` must be as long as `a` even for the operations that take one operand. Codes 0 to 5
// select add, subtract, multiply, divide, square root and Euclidean remainder; any other code
// selects the two-thirds power.
BinaryResult binary(std::uint64_t op, std::vector<double> a, std::vector<double> b) {
  // This yields either a context or an error. The error's message becomes the failure text, so a
  // process without a device gets a reason and not just an empty list.
  const auto device = device_for_path(true);
  if (!device) return BinaryResult{std::vector<double>{}, device.error().message};
  const GpuContext* context = *device;
  const ComputeFamily* family = binary_cell.get(*context);
  if (family == nullptr) return BinaryResult{std::vector<double>{}, "not built"};
  const std::uint64_t n = a.size();
  // Each double becomes a pair of floats, high part first, which is the memory layout of
  // `array<ds>` in the kernel.
  const std::vector<float> lhs = encode_ds_slice(a), rhs = encode_ds_slice(b);
  Buffer lhs_buffer = create_input_buffer(*context, "lhs", std::as_bytes(std::span(lhs)));
  Buffer rhs_buffer = create_input_buffer(*context, "rhs", std::as_bytes(std::span(rhs)));
  // A `ds` takes two 32-bit floats, hence 8 bytes per item: three items need 24 bytes.
  Buffer out = create_output_buffer(*context, "result", n * 8);
  // WebGPU does not let a storage buffer be mapped for reading by the host, so the result is
  // copied into this second buffer of the same size and read from there.
  Buffer staging = create_staging_buffer(*context, "result_staging", n * 8);
  // Workgroups run whole, so there can be more invocations than items: 300 items need two groups
  // of 256, and the 212 invocations left over must leave at the kernel's bounds check.
  const DispatchFold f = fold_dispatch_2d(n);
  // The kernel reads the item count from x, the operation from y and the dispatch width from z.
  // The width has to be that of the fold used by the pass below, or invocations would compute the
  // wrong item index.
  Buffer params = create_params_buffer(
      *context, "params", {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(op), f.dispatch_width, 0});
  const ComputePass pass{"ds_binary_pass",
                         family->pipelines[0],
                         family->layout,
                         "ds_binary_bind_group",
                         {&lhs_buffer, &rhs_buffer, &out, &params},
                         f};
  // Names the copy to make after the pass: from the storage buffer into the staging buffer.
  const ReadBack read{&out, &staging};
  auto words = run_passes(*context, "ds_binary_encoder", std::span(&pass, 1), std::span(&read, 1));
  if (!words) return BinaryResult{std::vector<double>{}, words.error().message};
  std::vector<double> pairs;
  // Item i occupies positions 2i and 2i + 1, so the flat list holds 2n numbers, high and low parts
  // alternating.
  for (std::uint64_t i = 0; i < 2 * n; ++i) {
    float value;
    // The words are raw 32-bit patterns, so the bits are copied rather than converted: the word
    // 0x3F800000 has to become 1.0, while a cast would give 1065353216.
    std::memcpy(&value, &(*words)[0][i], 4);
    pairs.push_back(value);
  }
  return BinaryResult{pairs, ""};
}

// Binds a map-read staging buffer as storage: the device rejects the bind group, which must come
// back as a device error of the operation instead of ending the process.
std::tuple<std::string, std::string> force_device_error() {
  const GpuContext* context = gpu_context();
  if (context == nullptr) return {"no GPU", ""};
  const ComputeFamily* family = binary_cell.get(*context);
  if (family == nullptr) return {"not built", ""};
  // A staging buffer is made for mapping and copying and has no storage usage, which is the one
  // thing wrong in this pass.
  Buffer wrong = create_staging_buffer(*context, "wrong_usage", 64);
  Buffer out = create_output_buffer(*context, "result", 64);
  Buffer staging = create_staging_buffer(*context, "result_staging", 64);
  // One item, operation 0 and a width of 256 are valid parameters for the kernel, so the failure
  // cannot be put down to them.
  Buffer params = create_params_buffer(*context, "params", {1, 0, 256, 0});
  // The staging buffer takes both read-only storage slots; the output and the parameters are bound
  // as the layout wants them.
  const ComputePass pass{
      "bad_pass",    family->pipelines[0], family->layout, "bad_bind_group", {&wrong, &wrong, &out, &params},
      DispatchFold{}};
  const ReadBack read{&out, &staging};
  auto words = run_passes(*context, "bad_encoder", std::span(&pass, 1), std::span(&read, 1));
  // Reaching "ok" means that the rejected bind group went unnoticed, which a test should treat as
  // a failure.
  if (words) return {"ok", ""};
  // Any failure of another kind is reported as "not_taken", so a test can tell a rejection by the
  // device from the other ways in which a run ends without a result.
  return {words.error().kind == DeviceFailure::Kind::DeviceError ? "device_error" : "not_taken", words.error().message};
}

// The deadline is not put back here. A test that shortens it has to set a longer one again before
// later tests read results from the device.
void set_read_back_deadline(std::uint64_t milliseconds) {
  testing::set_gpu_read_back_deadline_for_testing(std::chrono::milliseconds(milliseconds));
}
void fail_next_mapping() { testing::fail_next_gpu_mapping_for_testing(); }
void device_request_deadline(std::uint64_t milliseconds) {
  testing::set_gpu_device_request_deadline_for_testing(std::chrono::milliseconds(milliseconds));
}
void ignore_device_answer() { testing::ignore_gpu_device_answer_for_testing(); }
void hide_shader_f64() { testing::hide_gpu_shader_f64_for_testing(); }
// Whether the fused SGP4-XP kernel is on offer (asking for it builds it where it can be built).
bool xp_available() { return xp_fused_available(std::vector<double>(XP_DRAG_DENSITY_VALUES, 0.0)); }
void xp_chunk_bytes(std::uint64_t bytes) { testing::set_xp_fused_chunk_bytes_for_testing(bytes); }
void sgp4_dispatch_bytes(std::uint64_t bytes) { testing::set_sgp4_dispatch_bytes_for_testing(bytes); }
void xp_break_binding() { testing::break_next_xp_fused_binding_for_testing(); }
std::tuple<double, double, double> xp_timings() {
  const auto t = testing::xp_fused_timings_for_testing();
  return {t[0], t[1], t[2]};
}
// As with `library`, the caller picks the product form, so the text for either form can be checked
// whatever the device supports.
std::string xp_source(bool split) { return xp_fused_source(split ? TwoProduct::Split : TwoProduct::Fma); }

// False has two meanings: there is no context, or the sizes or the item count exceed its limits.
// `status` tells them apart.
bool fits(std::vector<std::uint64_t> sizes, std::uint64_t items) {
  const GpuContext* context = gpu_context();
  return context != nullptr && fits_device_limits(*context, sizes, items);
}

// The Gauss-Jackson 8 constant tables as the device receives them, built from the CPU models.
std::tuple<std::vector<double>, std::vector<double>> gj8_gravity() {
  // Built afresh for this call, so both tables can be moved out instead of copied.
  auto tables = gj8_gravity_tables(bodies::gj8_gpu_sources().gravity);
  return {std::move(tables[0]), std::move(tables[1])};
}
std::vector<double> gj8_pines() { return gj8_pines_norm(); }
std::vector<double> gj8_nrlmsise() {
  // Widening a float to a double is exact, so the numbers a test sees are the 32-bit values
  // themselves, with the rounding they already carry.
  const std::vector<float> values = gj8_nrlmsise_coefficients(bodies::gj8_gpu_sources().nrlmsise);
  return {values.begin(), values.end()};
}
std::vector<double> gj8_weight_words() {
  const std::vector<float> values = gj8_weights();
  return {values.begin(), values.end()};
}

// Whether the device record was built, with the byte sizes of its seven buffers in the order
// gravity_c, gravity_s, pines_norm, nrlmsise_coeff, gj8_weights, gj8_inline_barrier,
// gj8_dummy_density_table, and its field degree.
std::tuple<bool, std::vector<std::uint64_t>, std::uint64_t> gj8_resources() {
  const GpuContext* context = gpu_context();
  if (context == nullptr) return {false, {}, 0};
  // The record is borrowed: none of the functions here that ask for it release it or its buffers.
  // A null pointer gives the same answer as a missing context.
  const Gj8DeviceResources* r = gj8_device_resources(*context, bodies::gj8_gpu_sources());
  if (r == nullptr) return {false, {}, 0};
  return {true,
          {r->gravity_c.size(), r->gravity_s.size(), r->pines_norm.size(), r->nrlmsise_coeff.size(), r->weights.size(),
           r->inline_barrier.size(), r->dummy_density_table.size()},
          r->field_degree};
}

// One GJ8 epoch record of an epoch given in UTC or TT, with a fresh NRLMSISE-00 cache.
std::vector<double> gj8_epoch_record(std::int64_t days, std::int64_t nanoseconds, bool tt, bool sun, bool moon,
                                     bool tabulated, bool nrlmsise) {
  // The builder appends to this vector, so it has to start empty for the result to be exactly one
  // record. The cache is local for a similar reason: no call can see what an earlier one left in
  // it.
  std::vector<float> floats;
  bodies::NrlmsiseInputs cache;
  // The four flags are matched by position, and all are bool, so a changed order would still
  // compile and switch on the wrong parts of the record.
  bodies::append_gj8_epoch_record(floats, ModifiedJulianDate(days, nanoseconds, tt ? TimeSystem::TT : TimeSystem::UTC),
                                  {sun, moon, tabulated, nrlmsise}, cache);
  return {floats.begin(), floats.end()};
}
// Takes days and nanoseconds without a time system, unlike `gj8_epoch_record`, and returns the
// elements of the matrix as one flat list in their stored order.
std::vector<double> gj8_rotation(std::int64_t days, std::int64_t nanoseconds) {
  const auto m = bodies::gj8_teme_to_itrf_rotation(days, nanoseconds);
  return {m.begin(), m.end()};
}

std::string gj8_workgroup(std::string text) { return substitute_gj8_workgroup_size(text); }

// A kernel on the GJ8 layout that evaluates functions of the force library (EGM96 mu and radius).
constexpr std::string_view GJ8_PROBE_KERNEL = R"wgsl(
@group(0) @binding(0) var<storage, read> probe_in: array<f64>;
@group(0) @binding(1) var<storage, read_write> probe_out: array<f64>;
@group(1) @binding(1) var<uniform> probe_mode: vec4<u32>;

// Six inputs and three outputs per item. Mode 0: harmonics at a body-fixed point; 1: the Moon's
// third-body term (satellite, Moon); 2: the lighting of a satellite by the Sun (satellite, Sun);
// 3: the gravity order at a radius and f64_sqrt of the second input; 4: the solid tide raised by
// the Sun alone (satellite, Sun), Earth-fixed axes.
@compute @workgroup_size(GJ8_WG_SIZE)
fn gj8_propagate(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= arrayLength(&probe_in) / 6u) {
        return;
    }
    let a = vec3<f64>(probe_in[6u * i], probe_in[6u * i + 1u], probe_in[6u * i + 2u]);
    let b = vec3<f64>(probe_in[6u * i + 3u], probe_in[6u * i + 4u], probe_in[6u * i + 5u]);
    var out = vec3<f64>(f64(0.0));
    switch probe_mode.x {
        case 0u: { out = pines_gravity_body_fixed(a, 36u, f64(398600.4415), f64(6378.1363), 37u); }
        case 1u: { out = third_body_accel(a, b, f64(4902.800066), f64(398600.4415), f64(6378.1363)); }
        case 2u: { out.x = f64(shadow_function(a, b, 6378.1363, 695700.0)); }
        case 4u: {
            var identity: array<ds, 9>;
            identity[0] = ds(1.0, 0.0);
            identity[4] = ds(1.0, 0.0);
            identity[8] = ds(1.0, 0.0);
            out = solid_tide_accel(a, b, vec3<f64>(f64(0.0)), identity, f64(398600.4415), f64(6378.1363),
                                   f64(132712440018.0), f64(4902.800066));
        }
        default: {
            out.x = f64(adaptive_gravity_order(f32(a.x)));
            out.y = f64_sqrt(a.y);
        }
    }
    probe_out[3u * i] = out.x;
    probe_out[3u * i + 1u] = out.y;
    probe_out[3u * i + 2u] = out.z;
}
)wgsl";

// Compiles the force library with the probe entry point (or a broken text) on the GJ8 layout:
// whether a pipeline came back, and the size of the assembled text.
std::tuple<bool, std::uint64_t> gj8_compile_probe(bool broken) {
  // The probe kernel uses f64 throughout, so a device without 64-bit floats is turned away before
  // any text is assembled.
  const GpuContext* context = gpu_context();
  if (context == nullptr || !context->shader_f64) return {false, 0};
  const Gj8DeviceResources* r = gj8_device_resources(*context, bodies::gj8_gpu_sources());
  if (r == nullptr) return {false, 0};
  // The broken variant is a function header cut off in its parameter list, which no WGSL compiler
  // accepts. It follows the same complete library as the working kernel, so the entry point is the
  // only difference between the two cases.
  std::string source = substitute_gj8_workgroup_size(
      join_sources(gj8_force_library(context->two_product), broken ? "fn gj8_propagate( {" : GJ8_PROBE_KERNEL));
  WGPUComputePipeline pipeline = build_gj8_shader_source(*context, r->propagation_pipeline_layout, "gj8_probe", source);
  // The size is returned with the failure too. False with a size above zero means that the text
  // was assembled and refused; false with zero means that the build was never tried.
  if (pipeline == nullptr) return {false, source.size()};
  // This pipeline belongs to the call and is released at once, unlike the one that `gj8_probe`
  // keeps.
  context->api->ComputePipelineRelease(pipeline);
  return {true, source.size()};
}

// Runs the probe kernel in one mode over items of six values: three values per item, or the
// failure text.
using ProbeResult = std::tuple<std::vector<double>, std::string>;
ProbeResult gj8_probe(std::uint32_t mode, std::vector<double> items) {
  const GpuContext* context = gpu_context();
  if (context == nullptr || !context->shader_f64)
    return ProbeResult{std::vector<double>{}, "no device with 64-bit floats"};
  const Gj8DeviceResources* r = gj8_device_resources(*context, bodies::gj8_gpu_sources());
  if (r == nullptr) return ProbeResult{std::vector<double>{}, "no GJ8 resources"};
  // Built on the first call that gets this far and then kept for the life of the process. The mode
  // is a uniform and not part of the text, so one pipeline serves all modes. A null result is kept
  // as well, so a failed build is not tried again.
  static WGPUComputePipeline pipeline = build_gj8_shader_source(
      *context, r->propagation_pipeline_layout, "gj8_probe",
      substitute_gj8_workgroup_size(join_sources(gj8_force_library(context->two_product), GJ8_PROBE_KERNEL)));
  if (pipeline == nullptr) return ProbeResult{std::vector<double>{}, "the probe did not build"};
  // Only whole items count: 13 values make two items and the last value is ignored. The kernel's
  // own bound, the array length divided by 6, comes to the same number.
  const std::size_t n = items.size() / 6;
  Buffer in = create_input_buffer(*context, "gj8_probe_in", std::as_bytes(std::span(items)));
  // Three 64-bit values per item take 24 bytes.
  Buffer out = create_output_buffer(*context, "gj8_probe_out", n * 24);
  // The probe declares only bindings 0 and 1 of group 0, but a bind group has to supply every
  // binding of its layout. This buffer fills the last slot.
  Buffer spare = create_output_buffer(*context, "gj8_probe_spare", 8);
  Buffer staging = create_staging_buffer(*context, "gj8_probe_staging", n * 24);
  Buffer params = create_params_buffer(*context, "gj8_probe_params", {mode, 0, 0, 0});
  // The array index is the binding number. The parameters must stay at index 1, where the kernel
  // declares `probe_mode`; the other entries fill the slots that the propagation layout also has.
  const Buffer* group_1[] = {&r->dummy_density_table, &params, &r->weights, &r->inline_barrier,
                             &r->dummy_density_table};
  WGPUBindGroup second = create_bind_group(*context, r->propagation_layout_1, "gj8_probe_bg1", group_1);
  // Group 0 is given as a list of buffers, while the two ready-made bind groups at the end follow
  // it. The group count rounds up at 64 items per group: 64 items give (64 + 63) / 64 = 1 group
  // and 65 items give 2. Surplus invocations leave at the kernel's bounds check.
  const ComputePass pass{"gj8_probe_pass",
                         pipeline,
                         r->propagation_layout_0,
                         "gj8_probe_bg0",
                         {&in, &out, &r->dummy_density_table, &spare},
                         DispatchFold{static_cast<std::uint32_t>((n + 63) / 64), 1, 64},
                         {second, r->force_model_bind_group}};
  const ReadBack reads[] = {{&out, &staging}};
  auto words = run_passes(*context, "gj8_probe_encoder", std::span(&pass, 1), reads);
  // Released before the result is examined, so the error path does not leak it. The force-model
  // bind group belongs to the resources and stays.
  context->api->BindGroupRelease(second);
  if (!words) return ProbeResult{std::vector<double>{}, words.error().message};
  // The words are 32 bits wide and each double spans two of them, so the copy joins 6n words into
  // 3n doubles.
  std::vector<double> values(n * 3);
  std::memcpy(values.data(), (*words)[0].data(), values.size() * 8);
  return ProbeResult{values, ""};
}

// The sample-output pass over a made-up propagation output whose value c of row k of satellite
// s is s x 1000 + k + c / 10: the gathered values, or the failure text.
ProbeResult gj8_sample(std::uint32_t n_sats, std::uint32_t rows, std::vector<std::uint32_t> indices) {
  const GpuContext* context = gpu_context();
  if (context == nullptr || !context->shader_f64) return ProbeResult{std::vector<double>{}, "no device"};
  const Gj8DeviceResources* r = gj8_device_resources(*context, bodies::gj8_gpu_sources());
  if (r == nullptr) return ProbeResult{std::vector<double>{}, "no GJ8 resources"};
  // The cast makes the whole product 64 bits wide on the usual platforms. 30000 satellites with
  // 30000 rows need 5.4 billion values, more than 32 bits can count.
  std::vector<double> source(static_cast<std::size_t>(n_sats) * rows * 6);
  // The flat index is taken apart as satellite, row and component. With 4 rows, i = 27 gives i / 6
  // = 4, so satellite 1, row 0 and component 3, and the value 1000.3. With zero rows the source is
  // empty, and the division by `rows` is never reached.
  for (std::size_t i = 0; i < source.size(); ++i)
    source[i] = static_cast<double>(i / 6 / rows) * 1000 + static_cast<double>(i / 6 % rows) + (i % 6) / 10.0;
  // Stands in for the output of a propagation, so the gathering pass can be checked against known
  // values without running the integrator.
  Buffer output = create_output_buffer_holding(*context, "gj8_output", std::as_bytes(std::span(source)));
  auto values = run_gj8_sample_output(*context, *r, output, n_sats, rows, indices);
  if (!values) return ProbeResult{std::vector<double>{}, values.error().message};
  return ProbeResult{*values, ""};
}

}  // namespace

bool fill_gpu(PyObject* m) {
  // The strings are the names that Python sees, and they often differ from the C++ names. The
  // argument names are listed in the order of the C++ parameters. CPython keeps pointers to method
  // definitions, so these must outlive the module's functions.
  static PyMethodDef* defs[] = {
      function<&choose>("gpu_choose_adapter", {"adapters", "name_filter", "allow_software"}, ""),
      function<&rank_key>("gpu_rank_key", {"device_type", "backend"}, ""),
      function<&fold>("gpu_fold", {"items"}, ""),
      function<&encode>("gpu_encode_ds", {"x"}, ""),
      function<&decode>("gpu_decode_ds", {"hi", "lo"}, ""),
      function<&shader_hash>("gpu_shader_hash", {}, ""),
      function<&strip>("gpu_strip_fused_regions", {"text"}, ""),
      function<&to_f32>("gpu_to_f32_helpers", {"text"}, ""),
      function<&library>("gpu_ds_library", {"split"}, ""),
      function<&cache_directory>("gpu_cache_directory", {}, ""),
      function<&table>("gpu_shader_table", {}, ""),
      function<&write_cache>("gpu_write_cache", {"cache", "sidecar", "blob"}, ""),
      function<&read_cache>("gpu_read_cache", {"cache", "sidecar"}, ""),
      function<&requested>("gpu_requested_limits", {"storage_buffers", "binding_size", "buffer_size"}, ""),
      function<&set_candidates>("gpu_set_library_candidates", {"paths"}, ""),
      function<&status>("gpu_status", {}, ""),
      function<&diag>("gpu_ds_diag", {}, ""),
      function<&binary>("gpu_ds_binary", {"op", "a", "b"}, ""),
      function<&force_device_error>("gpu_force_device_error", {}, ""),
      function<&fits>("gpu_fits_limits", {"buffer_sizes", "items"}, ""),
      function<&set_read_back_deadline>("gpu_set_read_back_deadline_ms", {"milliseconds"}, ""),
      function<&fail_next_mapping>("gpu_fail_next_mapping", {}, ""),
      function<&device_request_deadline>("gpu_set_device_request_deadline_ms", {"milliseconds"}, ""),
      function<&ignore_device_answer>("gpu_ignore_device_answer", {}, ""),
      function<&hide_shader_f64>("gpu_hide_shader_f64", {}, ""),
      function<&xp_available>("gpu_xp_fused_available", {}, ""),
      function<&xp_chunk_bytes>("gpu_xp_fused_chunk_bytes", {"bytes"}, ""),
      function<&sgp4_dispatch_bytes>("gpu_sgp4_dispatch_bytes", {"bytes"}, ""),
      function<&xp_break_binding>("gpu_xp_fused_break_next_binding", {}, ""),
      function<&xp_timings>("gpu_xp_fused_last_timings", {}, ""),
      function<&xp_source>("gpu_xp_fused_source", {"split"}, ""),
      function<&gj8_gravity>("gpu_gj8_gravity_tables", {}, ""),
      function<&gj8_pines>("gpu_gj8_pines_norm", {}, ""),
      function<&gj8_nrlmsise>("gpu_gj8_nrlmsise_coeff", {}, ""),
      function<&gj8_weight_words>("gpu_gj8_weights", {}, ""),
      function<&gj8_resources>("gpu_gj8_device_resources", {}, ""),
      function<&gj8_epoch_record>("gpu_gj8_epoch_record",
                                  {"days", "nanoseconds", "tt", "sun", "moon", "tabulated", "nrlmsise"}, ""),
      function<&gj8_rotation>("gpu_gj8_teme_to_itrf_rotation", {"days", "nanoseconds"}, ""),
      function<&gj8_compile_probe>("gpu_gj8_compile_probe", {"broken"}, ""),
      function<&gj8_probe>("gpu_gj8_probe", {"mode", "items"}, ""),
      function<&gj8_sample>("gpu_gj8_sample_output", {"n_sats", "rows", "indices"}, ""),
      function<&gj8_workgroup>("gpu_gj8_substitute_workgroup_size", {"text"}, ""),
  };
  // Stops at the first definition that is null or cannot be added and reports false; functions
  // added before that point stay in the module.
  for (PyMethodDef* def : defs)
    if (def == nullptr || !add_function(m, def)) return false;
  return true;
}

}  // namespace nv::py
