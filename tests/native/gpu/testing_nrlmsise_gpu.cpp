// Test-only entry points to the NRLMSISE-00 pieces of batch Gauss-Jackson 8 on the GPU: the model
// evaluated on the device in 64 and in 32 bits, the density-table pass and its host counterpart,
// and the assembly rules.
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "forces/atmosphere/nrlmsise/density.hpp"
#include "forces/atmosphere/nrlmsise/model.hpp"
#include "bodies/batch_integrator/gj8_gpu_sources.hpp"
#include "bodies/batch_integrator/gpu_density_table.hpp"
#include "gpu/force_model_gpu/gj8_resources.hpp"
#include "gpu/gj8_gpu/gj8_nrlmsise_pieces.hpp"
#include "gpu/gj8_gpu/gj8_pipeline.hpp"
#include "gpu/shader_sources.hpp"
#include "gpu/shaders/embedded.hpp"
#include "gpu/submission.hpp"
#include "test_hooks.hpp"

namespace nv::py {

// Has to stay outside the unnamed namespace below. Declared in there, the name would have internal
// linkage, and the call in `model_on_host` could not link to a definition in another source file.
std::vector<double> nrlmsise_narrowed_densities(const std::vector<double>& records);

namespace {

using namespace nv::gpu;

// Nine scalars and seven ap values make 16. The shader texts below spell the same stride as `16u`,
// so the two must change together. The drag probes use records of 22 values instead.
constexpr std::size_t RECORD = 16;

// A second entry point on the density-table source: the 64-bit model at records of 16 values
// (day of year, seconds, altitude, latitude, longitude, local solar time, F10.7a, F10.7, daily Ap,
// seven ap values) read from the preview binding, densities written to the table binding.
constexpr std::string_view MODEL_PROBE = R"wgsl(
@compute @workgroup_size(64)
fn nrlmsise_probe(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= density_params.n_sats) {
        return;
    }
    let at = 16u * i;
    var ap: array<f64, 7>;
    for (var k = 0u; k < 7u; k++) {
        ap[k] = gj8_preview_output[at + 9u + k];
    }
    let input = NrlmInput(gj8_preview_output[at], gj8_preview_output[at + 1u], gj8_preview_output[at + 2u],
                          gj8_preview_output[at + 3u], gj8_preview_output[at + 4u], gj8_preview_output[at + 5u],
                          gj8_preview_output[at + 6u], gj8_preview_output[at + 7u], gj8_preview_output[at + 8u], ap);
    // With a repeat count (the samples field), the evaluation runs that many times in a loop the
    // compiler cannot unroll, and the output is the number of evaluations that completed: an
    // adapter that caps the loop iterations of one invocation ends the loop early.
    let repeats = density_params.samples_per_sat;
    if (repeats == 0u) {
        gj8_density_output[i] = nrlmsise_density_kg_m3(input);
        return;
    }
    var done = 0u;
    var rho = f64(0.0);
    for (var k = 0u; k < repeats; k++) {
        var q = input;
        q.sec = q.sec + f64(k) * f64(1e-9);
        rho = rho + nrlmsise_density_kg_m3(q);
        done = done + 1u;
    }
    gj8_density_output[i] = select(f64(done), f64(-1.0), rho < f64(0.0));
}
)wgsl";

// The fused drag piece on the propagation layout. Mode 0: the 32-bit model at records of 16 values
// (one density per record, then two zeros); mode 2 the same repeated (see the 64-bit probe); mode 3
// runs the 64-bit wrapper probe below instead. Mode 1: `nrlm_drag_accel`
// with an identity rotation at records of position, velocity, day of year, seconds, F10.7a, F10.7, seven ap values, Cd,
// area to mass, Earth rate and equatorial radius (22 values; three acceleration components each).
constexpr std::string_view FUSED_PROBE = R"wgsl(
@group(0) @binding(0) var<storage, read> probe_in: array<f64>;
@group(0) @binding(1) var<storage, read_write> probe_out: array<f64>;
@group(1) @binding(1) var<uniform> probe_mode: vec4<u32>;
@group(1) @binding(3) var<storage, read_write> nrlm_inline_barrier: atomic<u32>;

@compute @workgroup_size(GJ8_WG_SIZE)
fn gj8_propagate(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= probe_mode.y) {
        return;
    }
    var out = vec3<f64>(f64(0.0));
    if (probe_mode.x != 1u) {
        let at = 16u * i;
        var ap: array<f32, 7>;
        for (var k = 0u; k < 7u; k++) {
            ap[k] = f32(probe_in[at + 9u + k]);
        }
        let input = NrlmInput(f32(probe_in[at]), f32(probe_in[at + 1u]), f32(probe_in[at + 2u]),
                              f32(probe_in[at + 3u]), f32(probe_in[at + 4u]), f32(probe_in[at + 5u]),
                              f32(probe_in[at + 6u]), f32(probe_in[at + 7u]), f32(probe_in[at + 8u]), ap);
        // Mode 2 repeats the evaluation as the 64-bit probe does (count in probe_mode.z).
        if (probe_mode.x == 2u) {
            var done = 0u;
            var rho = 0.0;
            for (var k = 0u; k < probe_mode.z; k++) {
                var q = input;
                q.sec = q.sec + f32(k) * 1e-3;
                rho = rho + nrlmsise_density_kg_m3(q);
                done = done + 1u;
            }
            out.x = select(f64(done), f64(-1.0), rho < 0.0);
        } else {
            out.x = f64(nrlmsise_density_kg_m3(input));
        }
    } else {
        let at = 22u * i;
        var identity: array<ds, 9>;
        identity[0] = ds(1.0, 0.0);
        identity[4] = ds(1.0, 0.0);
        identity[8] = ds(1.0, 0.0);
        var epoch: NrlmEpoch;
        epoch.doy = f32(probe_in[at + 6u]);
        epoch.sec = f32(probe_in[at + 7u]);
        epoch.f107a = f32(probe_in[at + 8u]);
        epoch.f107 = f32(probe_in[at + 9u]);
        for (var k = 0u; k < 7u; k++) {
            epoch.ap_a[k] = f32(probe_in[at + 10u + k]);
        }
        out = nrlm_drag_accel(vec3<f64>(probe_in[at], probe_in[at + 1u], probe_in[at + 2u]),
                              vec3<f64>(probe_in[at + 3u], probe_in[at + 4u], probe_in[at + 5u]), identity, epoch,
                              f32(probe_in[at + 17u]), f32(probe_in[at + 18u]), f32(probe_in[at + 19u]),
                              probe_in[at + 20u], 0u, i);
    }
    probe_out[3u * i] = out.x;
    probe_out[3u * i + 1u] = out.y;
    probe_out[3u * i + 2u] = out.z;
}
)wgsl";

// The 64-bit drag wrapper after the drag marker (which no pipeline compiles) on the propagation
// layout, over the whole model text: records as in mode 1 of the fused probe.
constexpr std::string_view WRAPPER_PROBE = R"wgsl(
@group(0) @binding(0) var<storage, read> probe_in: array<f64>;
@group(0) @binding(1) var<storage, read_write> probe_out: array<f64>;
@group(1) @binding(1) var<uniform> probe_mode: vec4<u32>;

@compute @workgroup_size(GJ8_WG_SIZE)
fn gj8_propagate(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= probe_mode.y) {
        return;
    }
    let at = 22u * i;
    var identity: array<ds, 9>;
    identity[0] = ds(1.0, 0.0);
    identity[4] = ds(1.0, 0.0);
    identity[8] = ds(1.0, 0.0);
    var epoch: NrlmEpoch;
    epoch.doy = f32(probe_in[at + 6u]);
    epoch.sec = f32(probe_in[at + 7u]);
    epoch.f107a = f32(probe_in[at + 8u]);
    epoch.f107 = f32(probe_in[at + 9u]);
    for (var k = 0u; k < 7u; k++) {
        epoch.ap_a[k] = f32(probe_in[at + 10u + k]);
    }
    let out = nrlm_drag_accel_f64(vec3<f64>(probe_in[at], probe_in[at + 1u], probe_in[at + 2u]),
                                  vec3<f64>(probe_in[at + 3u], probe_in[at + 4u], probe_in[at + 5u]), identity, epoch,
                                  f32(probe_in[at + 17u]), f32(probe_in[at + 18u]), f32(probe_in[at + 19u]),
                                  probe_in[at + 20u]);
    probe_out[3u * i] = out.x;
    probe_out[3u * i + 1u] = out.y;
    probe_out[3u * i + 2u] = out.z;
}
)wgsl";

using Values = std::tuple<std::vector<double>, std::string>;

// Pairs an empty list with the reason. Successful results carry an empty reason, so callers look
// at the second element to tell the two apart.
Values failed(std::string why) { return Values{std::vector<double>{}, std::move(why)}; }

// Sets `context` in all cases, even to null, and returns null when there is no context, no 64-bit
// support or no resource record. Callers may use `context` only after they have found the returned
// pointer non-null.
const Gj8DeviceResources* resources_with_f64(const GpuContext*& context) {
  context = gpu_context();
  if (context == nullptr || !context->shader_f64) return nullptr;
  return gj8_device_resources(*context, bodies::gj8_gpu_sources());
}

// Makes a uniform block of eight 32-bit words, 32 bytes in all, the size in which the
// density-table source is given its parameters here.
Buffer uniform_words(const GpuContext& context, std::string_view label, std::array<std::uint32_t, 8> words) {
  WGPUBufferDescriptor descriptor = WGPU_BUFFER_DESCRIPTOR_INIT;
  descriptor.label = WGPUStringView{label.data(), label.size()};
  // The copy-destination usage is needed because the contents arrive through a queue write after
  // the buffer has been created.
  descriptor.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
  descriptor.size = sizeof(words);
  Buffer buffer(context.api, context.api->DeviceCreateBuffer(context.device, &descriptor), sizeof(words));
  // WebGPU takes the data during this call and carries out the write before any work submitted
  // later on the same queue. The array may therefore go out of scope, and the next pass sees the
  // words.
  context.api->QueueWriteBuffer(context.queue, buffer.get(), 0, words.data(), sizeof(words));
  return buffer;
}

// Two 32-bit words make one double, so `words` must hold at least 2n entries. The bytes are copied
// because the words are halves of bit patterns, not numbers to convert.
std::vector<double> doubles_of(const std::vector<std::uint32_t>& words, std::size_t n) {
  std::vector<double> values(n);
  std::memcpy(values.data(), words.data(), n * 8);
  return values;
}

// With `repeats` at zero the result is one density per record. Otherwise it is the number of
// evaluations that each invocation completed, so a value equal to `repeats` shows that the loop
// ran to its end.
Values model_on_device(std::vector<double> records, std::uint32_t repeats) {
  const GpuContext* context = nullptr;
  const Gj8DeviceResources* r = resources_with_f64(context);
  if (r == nullptr) return failed("no device with 64-bit floats");
  // The lambda runs on the first call only, so the references it captures are not used later. The
  // pipeline stays for the life of the process, and a null from a failed assembly or build stays
  // too, without another attempt.
  static WGPUComputePipeline pipeline = [&]() -> WGPUComputePipeline {
    auto source = gj8_nrlmsise_density_source();
    if (!source) return nullptr;
    // The probe text declares no bindings: it uses the names from the density source in front of
    // it and therefore has to be built on the density layout. The joined text has more than one
    // entry point, so the name at the end selects the probe.
    return build_gj8_pipeline(*context, r->density_pipeline_layout, "nrlmsise_probe_shader", "nrlmsise_probe_pipeline",
                              "nrlmsise_probe", *source + std::string(MODEL_PROBE), "nrlmsise_probe");
  }();
  if (pipeline == nullptr) return failed("the probe did not build");
  // Whole records only; values after the last complete record are uploaded but never read.
  const std::uint32_t n = static_cast<std::uint32_t>(records.size() / RECORD);
  Buffer in = create_input_buffer(*context, "nrlmsise_probe_in", std::as_bytes(std::span(records)));
  Buffer out = create_output_buffer(*context, "nrlmsise_probe_out", n * 8);
  // The probe reads no epoch data. The buffer is there because the density layout has a binding
  // for it, and a bind group must fill each binding of its layout.
  Buffer epochs = create_input_buffer(*context, "nrlmsise_probe_epochs", {});
  // The probe takes its record count from `n_sats` and its repeat count from `samples_per_sat`, so
  // the first two words carry these in place of a real table's dimensions.
  Buffer params = uniform_words(*context, "nrlmsise_probe_params", {n, repeats, 0, 0, 0, 0, 0, 0});
  Buffer staging = create_staging_buffer(*context, "nrlmsise_probe_staging", n * 8);
  // Groups of 64 are rounded up: 100 records give (100 + 63) / 64 = 2 groups, or 128 invocations,
  // and the last 28 return at the probe's check against the count.
  const ComputePass pass{"nrlmsise_probe_pass",
                         pipeline,
                         r->density_layout,
                         "nrlmsise_probe_bg0",
                         {&in, &out, &epochs, &params},
                         DispatchFold{(n + 63) / 64, 1, 64},
                         {r->force_model_bind_group}};
  const ReadBack reads[] = {{&out, &staging}};
  auto words = run_passes(*context, "nrlmsise_probe_encoder", std::span(&pass, 1), reads);
  if (!words) return failed(words.error().message);
  return Values{doubles_of((*words)[0], n), ""};
}

// Modes 0 to 2 run the fused probe and mode 3 the 64-bit wrapper. Each mode writes three doubles
// per record, so the read-back is the same for all of them; in modes 0 and 2 only the first of the
// three carries a result.
Values fused_on_device(std::uint32_t mode, std::vector<double> records, std::uint32_t repeats) {
  const GpuContext* context = nullptr;
  const Gj8DeviceResources* r = resources_with_f64(context);
  if (r == nullptr) return failed("no device with 64-bit floats");
  // Both pipelines are built on the first call, whichever mode it asks for, and are kept from then
  // on. If the drag piece cannot be assembled, this one stays null and modes 0 to 2 report that
  // the probe did not build, while mode 3 can still work.
  static WGPUComputePipeline fused = [&]() -> WGPUComputePipeline {
    auto piece = build_gj8_fused_drag_piece();
    if (!piece) return nullptr;
    const std::string source = substitute_gj8_workgroup_size(
        join_sources(join_sources(gj8_force_library(context->two_product), *piece), FUSED_PROBE));
    return build_gj8_shader_source(*context, r->propagation_pipeline_layout, "nrlmsise_fused_probe", source);
  }();
  // Uses the whole model text where the other pipeline uses the reduced piece. The two probes
  // cannot share one module, since both define an entry point named `gj8_propagate`.
  static WGPUComputePipeline wrapper = [&]() -> WGPUComputePipeline {
    const std::string source = substitute_gj8_workgroup_size(
        join_sources(join_sources(gj8_force_library(context->two_product), nrlmsise_source()), WRAPPER_PROBE));
    return build_gj8_shader_source(*context, r->propagation_pipeline_layout, "nrlmsise_wrapper_probe", source);
  }();
  // The wrapper text never looks at the mode, so the choice for mode 3 is made here and not in the
  // shader.
  WGPUComputePipeline pipeline = mode == 3 ? wrapper : fused;
  if (pipeline == nullptr) return failed("the probe did not build");
  // The stride depends on the mode: 66 values are three drag records in modes 1 and 3, but four
  // model records, with two values left over, in modes 0 and 2.
  const std::uint32_t n = static_cast<std::uint32_t>(records.size() / (mode == 1 || mode == 3 ? 22 : RECORD));
  Buffer in = create_input_buffer(*context, "nrlmsise_fused_in", std::as_bytes(std::span(records)));
  Buffer out = create_output_buffer(*context, "nrlmsise_fused_out", n * 24);
  // Fills the last slot of group 0, which neither probe text declares but the propagation layout
  // contains.
  Buffer spare = create_output_buffer(*context, "nrlmsise_fused_spare", 8);
  Buffer staging = create_staging_buffer(*context, "nrlmsise_fused_staging", n * 24);
  // The shaders read the mode from x, the record count from y and the repeat count from z. They
  // rely on y for their bound, since the input's length alone does not tell which stride applies.
  Buffer params = create_params_buffer(*context, "nrlmsise_fused_params", {mode, n, repeats, 0});
  // The index is the binding number: the parameters sit at 1, where `probe_mode` is declared, and
  // the barrier at 3, where the fused probe declares `nrlm_inline_barrier`. The remaining entries
  // satisfy the layout.
  const Buffer* group_1[] = {&r->dummy_density_table, &params, &r->weights, &r->inline_barrier,
                             &r->dummy_density_table};
  WGPUBindGroup second = create_bind_group(*context, r->propagation_layout_1, "nrlmsise_fused_bg1", group_1);
  // The listed buffers form group 0, and the two bind groups at the end come after it. Invocations
  // beyond the record count leave at the check against `probe_mode.y`.
  const ComputePass pass{"nrlmsise_fused_pass",
                         pipeline,
                         r->propagation_layout_0,
                         "nrlmsise_fused_bg0",
                         {&in, &out, &r->dummy_density_table, &spare},
                         DispatchFold{(n + 63) / 64, 1, 64},
                         {second, r->force_model_bind_group}};
  const ReadBack reads[] = {{&out, &staging}};
  auto words = run_passes(*context, "nrlmsise_fused_encoder", std::span(&pass, 1), reads);
  // This call created the bind group, so it releases it on success and on failure alike, before
  // the error return below.
  context->api->BindGroupRelease(second);
  if (!words) return failed(words.error().message);
  // Three doubles per record, with the product taken in `size_t`.
  return Values{doubles_of((*words)[0], std::size_t{n} * 3), ""};
}

// The host side of the comparison: it takes the same 16-value records as `model_on_device` and
// returns one density for each. With `narrowed` set, another evaluation of the same records is
// returned and nothing below runs.
std::vector<double> model_on_host(std::vector<double> records, bool narrowed) {
  if (narrowed) return nrlmsise_narrowed_densities(records);
  const auto switches = bodies::nrlmsise::Switches::standard();
  std::vector<double> out;
  // The condition asks for a complete record, so a trailing part is dropped just as the integer
  // division in `model_on_device` drops it, and an empty input gives an empty result.
  for (std::size_t at = 0; at + RECORD <= records.size(); at += RECORD) {
    const double* v = records.data() + at;
    bodies::nrlmsise::ModelInput in;
    // The host model takes a whole day, so 172.9 becomes 172, while the device probe passes the
    // value on with its fraction. Records meant for comparison should hold whole days.
    in.day_of_year = static_cast<int>(v[0]);
    in.seconds_of_day = v[1];
    in.altitude_km = v[2];
    in.latitude_deg = v[3];
    in.longitude_deg = v[4];
    in.local_solar_time_h = v[5];
    in.f107a = v[6];
    in.f107 = v[7];
    in.ap_daily = v[8];
    // The seven ap values start at position 9, as in the shader's `at + 9u + k`.
    for (int i = 0; i < 7; ++i) in.ap_history[i] = v[9 + i];
    // The same switches go into the evaluation and into the mass density derived from it, so both
    // steps work under one set of model options.
    out.push_back(bodies::nrlmsise::mass_density_kg_m3(bodies::nrlmsise::evaluate(in, switches), switches));
  }
  return out;
}

// The device table over a preview (rows of six values) and epoch records (48 floats each).
Values table_on_device(std::uint32_t n_sats, std::uint32_t samples_per_sat, std::uint32_t density_epochs,
                       std::vector<double> preview, std::vector<double> epoch_floats, double r_eq) {
  const GpuContext* context = nullptr;
  const Gj8DeviceResources* r = resources_with_f64(context);
  if (r == nullptr) return failed("no device with 64-bit floats");
  // Python hands over doubles, but the epoch buffer holds 32-bit floats. Without this narrowing
  // each number would take twice the space and all later offsets would be wrong.
  const std::vector<float> floats(epoch_floats.begin(), epoch_floats.end());
  // The propagation output holds one value at least (eight bytes), as the pass's preview does.
  if (preview.empty()) preview.push_back(0.0);
  Buffer preview_buffer = create_input_buffer(*context, "gj8_output", std::as_bytes(std::span(preview)));
  Buffer epochs = create_input_buffer(*context, "gj8_epoch_data", std::as_bytes(std::span(floats)));
  // The table is still a buffer on the device after this step. Fetching it is a second operation
  // with its own failure, so each gets a check and passes on its own message.
  auto table =
      run_gj8_density_table_pass(*context, *r, preview_buffer, epochs, n_sats, samples_per_sat, density_epochs, r_eq);
  if (!table) return failed(table.error().message);
  auto values = read_back_density_table(*context, *table);
  if (!values) return failed(values.error().message);
  // Sets the length to one density per satellite and epoch: 3 satellites with 5 epochs give 15
  // values, and a count of zero gives an empty list whatever was read back.
  values->resize(std::size_t{n_sats} * density_epochs);
  return Values{*values, ""};
}

// The host table with NRLMSISE-00 as the density function: per epoch a row-major rotation, a UTC
// MJD and, when `indices` is not empty, ten indices (F10.7a, F10.7, daily Ap, seven ap).
Values table_on_host(std::uint32_t samples_per_sat, std::vector<double> preview, std::vector<double> rotations,
                     std::vector<double> utc_mjds, std::vector<double> indices, double r_eq) {
  // The number of epochs comes from `utc_mjds`. `rotations` must then hold nine values per epoch
  // and `indices`, unless it is empty, ten per epoch.
  std::vector<bodies::DensityEpochContext> contexts(utc_mjds.size());
  for (std::size_t e = 0; e < contexts.size(); ++e) {
    // The matrix of epoch e starts at 9e. For epoch 2, the first element of the second row is at 9
    // * 2 + 3 = 21.
    for (int i = 0; i < 9; ++i) contexts[e].teme_to_itrf[i] = rotations[9 * e + i];
    contexts[e].utc_mjd = utc_mjds[e];
    // Indices are given for all epochs or for none. Without them the `nrlmsise` member of each
    // context keeps its initial state.
    if (!indices.empty()) {
      // Ten values per epoch: epoch 3 starts at 30, and its seven ap values run from 33 to 39.
      const double* v = indices.data() + 10 * e;
      bodies::NrlmsiseIndices x;
      x.f107a = v[0];
      x.f107 = v[1];
      x.ap_daily = v[2];
      for (int i = 0; i < 7; ++i) x.ap[i] = v[3 + i];
      contexts[e].nrlmsise = x;
    }
  }
  // The density model is passed in as a function, so the table builder itself is not tied to
  // NRLMSISE-00. A failure comes back as text in the same form as for the device table, which lets
  // a test handle both alike.
  auto table = bodies::build_density_table_cpu(preview, contexts, samples_per_sat, r_eq, bodies::nrlmsise_density);
  if (!table) return failed(table.error().to_string());
  return Values{*table, ""};
}

// Exposes the lookup of one position, for satellite `s` and density epoch `e`, so that it can be
// checked without building a table.
std::vector<double> preview_point(std::vector<double> preview, std::uint32_t samples_per_sat, std::uint32_t s,
                                  std::uint32_t e) {
  const auto p = bodies::preview_position(preview, samples_per_sat, s, e);
  return {p[0], p[1], p[2]};
}

// Returns the group counts and the dispatch width for a table of this size. No context is
// requested, so the rule can be tested without a device.
std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> density_fold(std::uint32_t n_sats, std::uint32_t epochs) {
  const DispatchFold f = gj8_density_dispatch(n_sats, epochs);
  return {f.groups_x, f.groups_y, f.dispatch_width};
}

// The assembled texts from the embedded model or from `text`: (text, failure).
std::tuple<std::string, std::string> fused_piece(std::optional<std::string> text) {
  // A given text replaces the embedded model, which lets a test pass an altered one and read the
  // resulting message. On failure the first element is empty and the second holds the reason.
  auto piece = text ? build_gj8_fused_drag_piece(*text) : build_gj8_fused_drag_piece();
  if (!piece) return {"", piece.error().message};
  return {*piece, ""};
}
std::tuple<std::string, std::string> density_source(std::optional<std::string> text) {
  // Follows the same rule as `fused_piece`, for the source of the density-table pass.
  auto source = text ? gj8_nrlmsise_density_source(*text) : gj8_nrlmsise_density_source();
  if (!source) return {"", source.error().message};
  return {*source, ""};
}

// The width is not restored here, so a test that changes it has to set it back for the tests that
// follow.
void fold_width(std::uint32_t groups) { testing::set_gj8_density_fold_width_for_testing(groups); }

}  // namespace

bool fill_nrlmsise_gpu(PyObject* m) {
  // Static, because CPython keeps pointers to the definitions for as long as the functions exist.
  // The names starting with `gpu_` and those without it share one module, so each must be unique
  // there.
  static PyMethodDef* defs[] = {
      function<&model_on_device>("gpu_nrlmsise_model", {"records", "repeats"}, ""),
      function<&fused_on_device>("gpu_nrlmsise_fused", {"mode", "records", "repeats"}, ""),
      function<&model_on_host>("nrlmsise_model", {"records", "narrowed"}, ""),
      function<&table_on_device>(
          "gpu_density_table", {"n_sats", "samples_per_sat", "density_epochs", "preview", "epoch_floats", "r_eq"}, ""),
      function<&table_on_host>("density_table_cpu",
                               {"samples_per_sat", "preview", "rotations", "utc_mjds", "indices", "r_eq"}, ""),
      function<&preview_point>("density_preview_position", {"preview", "samples_per_sat", "s", "e"}, ""),
      function<&density_fold>("gpu_density_dispatch", {"n_sats", "density_epochs"}, ""),
      function<&fold_width>("gpu_density_fold_width", {"groups"}, ""),
      function<&fused_piece>("gpu_nrlmsise_fused_piece", {"text"}, ""),
      function<&density_source>("gpu_nrlmsise_density_source", {"text"}, ""),
  };
  // The first definition that is null or cannot be added ends the loop with false, and the
  // functions added before it remain.
  for (PyMethodDef* def : defs)
    if (def == nullptr || !add_function(m, def)) return false;
  return true;
}

}  // namespace nv::py
