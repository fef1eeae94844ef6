/*
 * Cuts the NRLMSISE-00 shader text at its marker lines into source for two kernels, and runs one
 * of them to fill a density table. The fused drag piece replaces what stands before the low-level
 * marker with a 32-bit preface and what follows the drag marker with its own drag function, while
 * the table kernel keeps the 64-bit text up to the drag marker. run_gj8_density_table_pass checks
 * the sizes, folds the dispatch, fetches a pipeline built once per process and returns the table
 * still on the device; read_back_density_table then copies it to the host.
 */
#include "gpu/gj8_gpu/gj8_nrlmsise_pieces.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/environment.hpp"
#include "gpu/detail/gj8_density.hpp"
#include "gpu/gj8_gpu/gj8_pipeline.hpp"
#include "gpu/pipeline_cache.hpp"
#include "gpu/shader_sources.hpp"
#include "gpu/shaders/embedded.hpp"
#include "log/log.hpp"

namespace nv::gpu {

namespace detail {
// Widest x extent gj8_density_dispatch uses before it folds into y; zero is read as 1. A small
// value makes even a small table take several rows: with 2, a table of 1000 entries needs 4
// workgroups and runs as 2 x 2 with a row width of 512.
std::atomic<std::uint32_t> gj8_density_fold_width{65535};
}  // namespace detail

namespace {

// The 32-bit stand-in for everything the model text declares before its low-level marker: after
// the shared coefficient layout and epoch record, the same accessors and constants in 32 bits,
// and the built-in transcendentals guarded at the ends of the 32-bit range.
constexpr std::string_view FUSED_PREFACE = R"wgsl(
// NRLMSISE-00 in 32-bit floats for the in-kernel density of the fused Gauss-Jackson 8 variant.
fn nrlm_p(k: u32, i: u32) -> f32 {
    return nrlm_coeff[nrlm_array_at(k) + i];
}

fn nrlm_pdl(row: u32, i: u32) -> f32 {
    return nrlm_coeff[NRLM_PDL_AT + row * 25u + i];
}

fn nrlm_ptm(i: u32) -> f32 {
    return nrlm_coeff[NRLM_PTM_AT + i];
}

fn nrlm_pdm(row: u32, i: u32) -> f32 {
    return nrlm_coeff[NRLM_PDM_AT + row * 10u + i];
}

fn nrlm_pavgm(i: u32) -> f32 {
    return nrlm_coeff[NRLM_PAVGM_AT + i];
}

const NRLM_DGTR: f32 = 1.74533e-2;
const NRLM_DR: f32 = 1.72142e-2;
const NRLM_HR: f32 = 0.2618;
const NRLM_SR: f32 = 7.2722e-5;
const NRLM_RGAS: f32 = 831.4;

fn nrlm_exp(x: f32) -> f32 {
    if (x > 88.0) {
        return 3.4028234663852886e38;
    }
    if (x < -103.0) {
        return 0.0;
    }
    return exp(x);
}

fn nrlm_log(x: f32) -> f32 {
    if (x <= 0.0) {
        return -3.4028234663852886e38;
    }
    return log(x);
}

fn nrlm_sin(x: f32) -> f32 {
    return sin(x);
}

fn nrlm_cos(x: f32) -> f32 {
    return cos(x);
}

fn nrlm_pow(x: f32, y: f32) -> f32 {
    if (x <= 0.0) {
        return 0.0;
    }
    return pow(x, y);
}
)wgsl";

// `nrlm_drag_accel` of the fused variant: geometry and drag in 64 bits, the model in 32.
constexpr std::string_view FUSED_DRAG_FUNCTION = R"wgsl(
// Drag from the density evaluated here in 32 bits (the position and velocity stay 64-bit).
fn nrlm_drag_accel(pos_teme: vec3<f64>, vel_teme: vec3<f64>, rot_ds: array<ds, 9>, epoch: NrlmEpoch, cd: f32,
                   am_drag: f32, omega_earth: f32, r_eq: f64, epoch_idx: u32, sat_idx: u32) -> vec3<f64> {
    // Adds nothing; the side effect keeps the compiler from inlining the model into the kernel.
    atomicAdd(&nrlm_inline_barrier, 0u);
    let rot = ds_rot_to_f64(rot_ds);
    let r = mat3_mul_f64_vec3(rot, pos_teme);
    let v = mat3_mul_f64_vec3(rot, vel_teme);
    let w = f64(omega_earth);
    let v_rel = v - vec3<f64>(-w * r.y, w * r.x, f64(0.0));
    let radius = f64_sqrt(dot(r, r));
    // At the centre of the Earth neither latitude nor height exists.
    if (radius == f64(0.0)) {
        return vec3<f64>(f64(0.0));
    }
    let sin_phi = r.z / radius;
    let height = radius - r_eq * f64_sqrt(f64(0.9933056200098587) /
                                          (f64(1.0) - f64(0.0066943799901413165) * (f64(1.0) - sin_phi * sin_phi)));
    let lat = asin(f32(sin_phi)) * 57.29577951308232;
    let lon = atan2(f32(r.y), f32(r.x)) * 57.29577951308232;
    var lst = epoch.sec / 3600.0 + lon / 15.0;
    lst = lst - 24.0 * floor(lst / 24.0);
    if (lst >= 24.0) {
        lst = lst - 24.0;
    }
    let input = NrlmInput(epoch.doy, epoch.sec, f32(height), lat, lon, lst, epoch.f107a, epoch.f107, epoch.ap_a[0],
                          epoch.ap_a);
    let rho = f64(nrlmsise_density_kg_m3(input));
    let speed = f64_sqrt(dot(v_rel, v_rel));
    if (rho == f64(0.0) || speed == f64(0.0)) {
        return vec3<f64>(f64(0.0));
    }
    let a = f64(-0.5) * rho * f64(cd) * f64(am_drag) * f64(1000.0) * speed * v_rel;
    return mat3_transpose_mul_f64_vec3(rot, a);
}
)wgsl";

// The density-table kernel's bindings and helpers; the model text follows it.
constexpr std::string_view DENSITY_HEADER = R"wgsl(
// Density table of batch Gauss-Jackson 8: one NRLMSISE-00 total mass density (kg/m^3) per satellite
// and density epoch along the preview trajectory, in 64 bits.
struct NRLMSISEDensityParams {
    n_sats: u32,
    samples_per_sat: u32,
    density_epochs: u32,
    startup_epoch_count: u32,
    r_eq_earth_hi: f32,
    r_eq_earth_lo: f32,
    dispatch_width: u32,
    _pad3: u32,
}

@group(0) @binding(0) var<storage, read> gj8_preview_output: array<f64>;
@group(0) @binding(1) var<storage, read_write> gj8_density_output: array<f64>;
@group(0) @binding(2) var<storage, read> gj8_density_epoch_data: array<f32>;
@group(0) @binding(3) var<uniform> density_params: NRLMSISEDensityParams;
@group(1) @binding(3) var<storage, read> nrlm_coeff: array<f32>;

const DENSITY_ROW_VALUES: u32 = 6u;
const DENSITY_RECORD_FLOATS: u32 = 48u;
const DENSITY_STARTUP_ROWS: u32 = 9u;
const DENSITY_DEG_PER_RAD: f64 = 57.29577951308232;
const DENSITY_ONE_MINUS_E2: f64 = 0.9933056200098587;
const DENSITY_E2: f64 = 0.0066943799901413165;
const DENSITY_TOP_KM: f64 = 1500.0;

fn f64_sqrt_in_f32_range(x: f64) -> f64 {
    var y = f64(sqrt(f32(x)));
    y = (y + x / y) * f64(0.5);
    y = (y + x / y) * f64(0.5);
    return y;
}

fn f64_sqrt(x: f64) -> f64 {
    if (x <= f64(0.0)) {
        return f64(0.0);
    }
    let two_128 = f64(340282366920938463463374607431768211456.0);
    let two_256 = two_128 * two_128;
    var v = x;
    var scale = f64(1.0);
    for (var k = 0u; k < 5u && v < f64(1e-30); k++) {
        v = v * two_256;
        scale = scale / two_128;
    }
    for (var k = 0u; k < 5u && v > f64(1e30); k++) {
        v = v / two_256;
        scale = scale * two_128;
    }
    return f64_sqrt_in_f32_range(v) * scale;
}

fn density_preview_row(s: u32, row: u32) -> vec3<f64> {
    let at = (s * density_params.samples_per_sat + row) * DENSITY_ROW_VALUES;
    return vec3<f64>(gj8_preview_output[at], gj8_preview_output[at + 1u], gj8_preview_output[at + 2u]);
}

// Start-up stages lie between the start-up points (fractions of the Dormand-Prince stages);
// later epochs are the integration rows themselves.
fn density_preview_position(s: u32, e: u32) -> vec3<f64> {
    if (e == 0u) {
        return density_preview_row(s, 0u);
    }
    if (e < density_params.startup_epoch_count) {
        let k = e - 1u;
        let i = k / 5u;
        let j = k - i * 5u;
        var c = f64(0.2);
        if (j == 1u) {
            c = f64(0.3);
        } else if (j == 2u) {
            c = f64(0.8);
        } else if (j == 3u) {
            c = f64(0.8888888888888888);
        } else if (j == 4u) {
            c = f64(1.0);
        }
        let a = density_preview_row(s, i);
        let b = density_preview_row(s, i + 1u);
        return a + (b - a) * c;
    }
    return density_preview_row(s, DENSITY_STARTUP_ROWS + (e - density_params.startup_epoch_count));
}

fn density_epoch_pair(at: u32) -> f64 {
    return f64(gj8_density_epoch_data[at]) + f64(gj8_density_epoch_data[at + 1u]);
}

fn density_to_itrf(e: u32, p: vec3<f64>) -> vec3<f64> {
    let at = e * DENSITY_RECORD_FLOATS;
    var m: array<f64, 9>;
    for (var i = 0u; i < 9u; i++) {
        m[i] = density_epoch_pair(at + 2u * i);
    }
    return vec3<f64>(m[0] * p.x + m[1] * p.y + m[2] * p.z, m[3] * p.x + m[4] * p.y + m[5] * p.z,
                     m[6] * p.x + m[7] * p.y + m[8] * p.z);
}

// Height above the ellipsoid along the geocentric direction.
fn density_height(p: vec3<f64>, r_eq: f64) -> f64 {
    let r = f64_sqrt(dot(p, p));
    if (r == f64(0.0)) {
        return -r_eq;
    }
    let sin_phi = p.z / r;
    return r - r_eq * f64_sqrt(DENSITY_ONE_MINUS_E2 / (f64(1.0) - DENSITY_E2 * (f64(1.0) - sin_phi * sin_phi)));
}
)wgsl";

// One invocation fills one table entry. The index is split satellite-major: with 141 epochs, index
// 300 is satellite 2, epoch 18, which density_preview_position puts 0.8 of the way from start-up
// row 3 to row 4. Whole workgroups and folded rows can overshoot the table, so indices past its
// end return before they write. A zero position, a height of 1500 km or more and a zero rotated
// radius store zero density; the last test has to come before the division q.z / r. Local solar
// time is wrapped into 0 to 24 hours: 23 h at longitude 180 gives 35, then 11.
constexpr std::string_view DENSITY_ENTRY = R"wgsl(
@compute @workgroup_size(256)
fn build_nrlmsise_density_table(@builtin(global_invocation_id) gid: vec3<u32>) {
    let index = gid.y * density_params.dispatch_width + gid.x;
    let epochs = density_params.density_epochs;
    if (index >= density_params.n_sats * epochs) {
        return;
    }
    let s = index / epochs;
    let e = index - s * epochs;
    let p = density_preview_position(s, e);
    if (dot(p, p) == f64(0.0)) {
        gj8_density_output[index] = f64(0.0);
        return;
    }
    let q = density_to_itrf(e, p);
    let r_eq = f64(density_params.r_eq_earth_hi) + f64(density_params.r_eq_earth_lo);
    let height = density_height(q, r_eq);
    if (height >= DENSITY_TOP_KM) {
        gj8_density_output[index] = f64(0.0);
        return;
    }
    let r = f64_sqrt(dot(q, q));
    // A degenerate rotation leaves no direction to take a latitude from.
    if (r == f64(0.0)) {
        gj8_density_output[index] = f64(0.0);
        return;
    }
    let lat = f64(asin(f32(q.z / r))) * DENSITY_DEG_PER_RAD;
    let lon = f64(atan2(f32(q.y), f32(q.x))) * DENSITY_DEG_PER_RAD;
    let at = e * DENSITY_RECORD_FLOATS;
    let sec = f64(gj8_density_epoch_data[at + 32u]);
    var lst = sec / f64(3600.0) + lon / f64(15.0);
    lst = lst - f64(24.0) * nrlm_floor(lst / f64(24.0));
    if (lst >= f64(24.0)) {
        lst = lst - f64(24.0);
    }
    var ap: array<f64, 7>;
    for (var i = 0u; i < 7u; i++) {
        ap[i] = f64(gj8_density_epoch_data[at + 35u + i]);
    }
    let input = NrlmInput(f64(gj8_density_epoch_data[at + 31u]), sec, height, lat, lon, lst,
                          f64(gj8_density_epoch_data[at + 33u]), f64(gj8_density_epoch_data[at + 34u]), ap[0], ap);
    gj8_density_output[index] = max(nrlmsise_density_kg_m3(input), f64(0.0));
}
)wgsl";

constexpr std::string_view LOG_TARGET = "norvane::gpu::gj8_gpu";

NrlmsiseShaderError missing(std::string_view which) {
  return NrlmsiseShaderError{"nrlmsise shader missing " + std::string(which) + " marker"};
}

// Times one phase of the pass when NORVANE_GPU_PROFILE is present as it starts.
class PhaseTimer {
 public:
  PhaseTimer() {
    if (env_get("NORVANE_GPU_PROFILE").has_value()) started_ = std::chrono::steady_clock::now();
  }
  void log(std::string_view phase) const {
    if (!started_) return;
    NV_DEBUG(LOG_TARGET, "[gj8_gpu] {} = {:.3f} s", phase,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - *started_).count());
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> started_;
};

// Guards the single build attempt of the process. Concurrent first callers wait here for its end;
// a failed attempt spends the flag too, so density_pipeline then stays null and later calls do not
// retry.
std::once_flag density_once;
WGPUComputePipeline density_pipeline = nullptr;

// Builds the pipeline on the first call and returns the same handle afterwards. The context and
// layout of that first call decide the result and later arguments do not change it, so callers
// must stay with one device. The handle is shared by all calls, so a caller must not release it.
WGPUComputePipeline gj8_nrlmsise_density_pipeline(const GpuContext& context, WGPUPipelineLayout layout) {
  std::call_once(density_once, [&] {
    auto source = gj8_nrlmsise_density_source();
    if (!source) return;
    density_pipeline =
        build_gj8_pipeline(context, layout, "gj8_nrlmsise_density_shader", "gj8_nrlmsise_density_pipeline",
                           "build_nrlmsise_density_table", *source, "density_gpu");
    // Only a finished pipeline is worth writing to the cache; a failed build leaves it untouched.
    if (density_pipeline != nullptr) save_pipeline_cache(context);
  });
  return density_pipeline;
}

// NotTaken means the work was declined: in this file it is returned before anything is submitted,
// whereas DeviceError reports a failure of the device itself.
DeviceFailure not_taken(std::string why) { return DeviceFailure{DeviceFailure::Kind::NotTaken, std::move(why)}; }

}  // namespace

// Keeps the span between the two markers, converts it to 32 bits and wraps it. The preface takes
// nrlm_array_at and offsets such as NRLM_PTM_AT from the layout and epoch text joined ahead of it,
// and the drag function at the end calls the converted model.
std::expected<std::string, NrlmsiseShaderError> build_gj8_fused_drag_piece(std::string_view nrlmsise_text) {
  const std::size_t low = nrlmsise_text.find(NRLMSISE_LOW_LEVEL_MARKER);
  if (low == std::string_view::npos) return std::unexpected(missing("low-level"));
  const std::size_t body = low + NRLMSISE_LOW_LEVEL_MARKER.size();
  // Searching from the end of the low-level marker guarantees that drag is not below body, so the
  // length drag - body cannot wrap. A drag marker standing before the low-level one counts as
  // missing.
  const std::size_t drag = nrlmsise_text.find(NRLMSISE_DRAG_MARKER, body);
  if (drag == std::string_view::npos) return std::unexpected(missing("drag"));
  std::string helpers(NRLMSISE_LOW_LEVEL_MARKER);
  helpers += to_f32_helpers(nrlmsise_text.substr(body, drag - body));
  const std::string shared = join_sources(shaders::nrlmsise_layout_wgsl, shaders::nrlmsise_epoch_wgsl);
  // The model text before the low-level marker is left out because the preface declares the same
  // accessors and constants in 32 bits; keeping both would define those names twice.
  return join_sources(join_sources(join_sources(shared, FUSED_PREFACE), helpers), FUSED_DRAG_FUNCTION);
}

std::expected<std::string, NrlmsiseShaderError> build_gj8_fused_drag_piece() {
  return build_gj8_fused_drag_piece(nrlmsise_source());
}

// Takes the model from its first character, so its 64-bit accessors stay in, and a missing
// low-level marker is no error here. The header supplies the nrlm_coeff binding and f64_sqrt,
// while the entry point relies on the model text for nrlm_floor, NrlmInput and
// nrlmsise_density_kg_m3.
std::expected<std::string, NrlmsiseShaderError> gj8_nrlmsise_density_source(std::string_view nrlmsise_text) {
  const std::size_t drag = nrlmsise_text.find(NRLMSISE_DRAG_MARKER);
  if (drag == std::string_view::npos) return std::unexpected(missing("drag"));
  return join_sources(join_sources(DENSITY_HEADER, nrlmsise_text.substr(0, drag)), DENSITY_ENTRY);
}

std::expected<std::string, NrlmsiseShaderError> gj8_nrlmsise_density_source() {
  return gj8_nrlmsise_density_source(nrlmsise_source());
}

DispatchFold gj8_density_dispatch(std::uint32_t n_sats, std::uint32_t density_epochs) {
  // The product is taken in 32 bits, as the kernel forms its linear index; the host refuses tables
  // whose size does not fit before it dispatches.
  const std::uint32_t items = n_sats * density_epochs;
  // The rounding up is done in 64 bits because adding 255 to a count near 2^32 would wrap in 32.
  // An empty table still gets one workgroup, whose invocations all return at the kernel's bounds
  // test.
  const std::uint32_t groups = std::max<std::uint32_t>(
      1, static_cast<std::uint32_t>((static_cast<std::uint64_t>(items) + GJ8_DENSITY_WORKGROUP_SIZE - 1) /
                                    GJ8_DENSITY_WORKGROUP_SIZE));
  const std::uint32_t groups_x = std::min<std::uint32_t>(groups, std::max(1u, detail::gj8_density_fold_width.load()));
  // Neither operand of the minimum above is below 1, so this never divides by zero. Rounding up
  // gives the remainder a full row of its own, and the surplus invocations write nothing.
  const std::uint32_t groups_y = (groups + groups_x - 1) / groups_x;
  return DispatchFold{groups_x, groups_y, GJ8_DENSITY_WORKGROUP_SIZE * groups_x};
}

// Declines what cannot work before it allocates anything, then creates the table, parameter and
// staging buffers, submits one pass and waits for it. The first call also pays for compiling the
// kernel. On success the table buffer passes to the caller.
DeviceResult<Buffer> run_gj8_density_table_pass(const GpuContext& context, const Gj8DeviceResources& resources,
                                                const Buffer& preview_output, const Buffer& epoch_data,
                                                std::uint32_t n_sats, std::uint32_t samples_per_sat,
                                                std::uint32_t density_epochs, double r_eq_km) {
  if (!context.shader_f64) return std::unexpected(not_taken("the device has no 64-bit floats"));
  // The epochs follow the propagation rows: 41 start-up epochs, then one per row after the nine
  // start-up points.
  if (samples_per_sat < 9 || density_epochs != GJ8_STARTUP_EPOCH_COUNT + samples_per_sat - 9)
    return std::unexpected(not_taken("the density epochs do not match the preview rows"));
  // Sizes are formed in 64 bits so that the checks see a product past 2^32 instead of a small
  // wrapped number. With 100 satellites and 109 rows there are 41 + 109 - 9 = 141 epochs and
  // 14,100 entries; the last epoch, 140, reads row 9 + 140 - 41 = 108, the last one. A preview row
  // is six 8-byte values, hence 48 bytes.
  const std::uint64_t entries = static_cast<std::uint64_t>(n_sats) * density_epochs;
  const std::uint64_t preview_bytes = static_cast<std::uint64_t>(n_sats) * samples_per_sat * 48;
  // An epoch record is 48 floats, 192 bytes. The kernel takes the rotation from floats 0 to 17 as
  // nine hi/lo pairs, and the day, time and activity inputs from floats 31 to 41.
  if (preview_output.size() < preview_bytes || epoch_data.size() < static_cast<std::uint64_t>(density_epochs) * 192)
    return std::unexpected(not_taken("the preview or epoch data hold fewer values than the table reads"));
  // A binding of 64-bit values must hold one at least, also for an empty roster.
  const std::uint64_t table_bytes = std::max<std::uint64_t>(8 * entries, 8);
  const std::uint64_t sizes[] = {table_bytes, preview_bytes, static_cast<std::uint64_t>(density_epochs) * 192};
  // This comes before the test on entries, so its 32-bit product may have wrapped; such a fold is
  // not used, because that test returns first.
  const DispatchFold fold = gj8_density_dispatch(n_sats, density_epochs);
  if (entries > UINT32_MAX || !fits_device_limits(context, sizes, entries) ||
      fold.groups_y > context.limits.maxComputeWorkgroupsPerDimension)
    return std::unexpected(not_taken("the density table passes the device's limits"));
  WGPUComputePipeline pipeline = gj8_nrlmsise_density_pipeline(context, resources.density_pipeline_layout);
  if (pipeline == nullptr) return std::unexpected(not_taken("the density-table kernel did not build"));

  const PhaseTimer setup;
  // Read before the first buffer is created, so that an error raised by a creation call also fails
  // the pass at the comparison after the submission.
  const std::uint64_t errors_before = device_error_count();
  Buffer table = create_output_buffer(context, "gj8_nrlmsise_density_table_gpu", table_bytes);
  // Has to match NRLMSISEDensityParams in the kernel field for field. Its members are all four
  // bytes wide, so no padding arises and their order alone decides what the kernel reads.
  struct alignas(4) Params {
    std::uint32_t n_sats, samples_per_sat, density_epochs, startup_epoch_count;
    float r_eq_hi, r_eq_lo;
    std::uint32_t dispatch_width, pad;
  };
  // The kernel adds hi and lo in 64 bits. For 6378.137 the nearest float is 6378.13720703125, and
  // lo carries the remaining -0.00020703125 km, about 0.2 m of height that a single float would
  // lose.
  const float r_eq_hi = static_cast<float>(r_eq_km);
  const Params fields{n_sats,
                      samples_per_sat,
                      density_epochs,
                      GJ8_STARTUP_EPOCH_COUNT,
                      r_eq_hi,
                      static_cast<float>(r_eq_km - static_cast<double>(r_eq_hi)),
                      fold.dispatch_width,
                      0};
  static_assert(sizeof(Params) == 32);
  Buffer params = create_uniform_buffer(context, "gj8_nrlmsise_density_params", std::as_bytes(std::span(&fields, 1)));
  // Eight bytes of the table come back: the wait for them is the wait for the pass, so a device
  // that fails or never answers fails this call instead of the next one.
  Buffer staging = create_staging_buffer(context, "gj8_nrlmsise_density_staging", 8);
  setup.log("density_gpu.buffers_setup");

  const PhaseTimer enqueue;
  // The four buffers follow bindings 0 to 3 of the kernel's group 0. The force-model group comes
  // after them because the kernel reads nrlm_coeff from group 1.
  const ComputePass pass{"gj8_nrlmsise_density_pass",
                         pipeline,
                         resources.density_layout,
                         "gj8_nrlmsise_density_bg0",
                         {&preview_output, &table, &epoch_data, &params},
                         fold,
                         {resources.force_model_bind_group}};
  const ReadBack reads[] = {{&table, &staging}};
  auto done = run_passes(context, "gj8_nrlmsise_density_encoder", std::span(&pass, 1), reads);
  enqueue.log("density_gpu.enqueue_total");
  if (!done) return std::unexpected(done.error());
  if (device_error_count() != errors_before)
    return std::unexpected(
        DeviceFailure{DeviceFailure::Kind::DeviceError,
                      "the device reported an error in the density-table pass: " + last_device_error()});
  return table;
}

// Submits a copy without a compute pass and waits for it. The count of values comes from the
// buffer's size, not from the caller.
DeviceResult<std::vector<double>> read_back_density_table(const GpuContext& context, const Buffer& table) {
  Buffer staging = create_staging_buffer(context, "gj8_nrlmsise_density_readback", table.size());
  const ReadBack reads[] = {{&table, &staging}};
  auto words = run_passes(context, "gj8_nrlmsise_density_readback_encoder", {}, reads);
  if (!words) return std::unexpected(words.error());
  const std::vector<std::uint32_t>& out = (*words)[0];
  // The data arrive as 32-bit words, two to a value, so 282 words give 141 densities. Copying the
  // bytes joins the halves without breaking alignment or aliasing rules.
  std::vector<double> values(out.size() / 2);
  std::memcpy(values.data(), out.data(), values.size() * 8);
  return values;
}

}  // namespace nv::gpu
