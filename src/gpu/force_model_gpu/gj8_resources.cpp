/*
 * Computes the constant tables of the batch Gauss-Jackson 8 kernels, uploads them and creates the
 * layouts that bind them. gj8_device_resources runs build_resources under a once flag and hands
 * out the one shared record. The build checks the source arrays before touching the device, then
 * creates layouts ahead of the bind group and pipeline layouts that refer to them. It ends by
 * comparing the device error count and testing the handles; on failure the partly filled record is
 * destroyed and its destructor releases what exists.
 */
#include "gpu/force_model_gpu/gj8_resources.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/environment.hpp"
#include "gpu/double_single.hpp"
#include "log/log.hpp"

namespace nv::gpu {

namespace {

constexpr std::string_view LOG_TARGET = "norvane::gpu::gj8_gpu";

// Product of the integers a..b; 1 when a > b. Long double keeps the large factorial ratios of
// degree 36 (up to 73!) well within range and precision.
long double product(int a, int b) {
  long double p = 1;
  for (int i = a; i <= b; ++i) p *= i;
  return p;
}

// Rationals of the weights table, in their fixed order.
struct Ratio {
  // The integers are far below 2^53, so doubles hold them exactly and the division in gj8_weights
  // rounds once.
  double num, den;
};

// Position alone identifies a coefficient: Stormer starts at 0, Cowell at 9, Adams-Bashforth at
// 18, Adams-Moulton at 26 and Dormand-Prince at 35. A dropped entry still compiles, as a trailing
// {0, 0} that becomes NaN, and shifts what follows it. As a check after an edit, the
// Adams-Bashforth numerators add up to 120960 and the Adams-Moulton ones to 3628800.
constexpr Ratio WEIGHT_RATIOS[GJ8_WEIGHT_COEFFICIENTS] = {
    // Stormer (predictor of the second sum)
    {5537111, 3628800},
    {-2302297, 907200},
    {5347667, 907200},
    {-7830799, 907200},
    {616621, 72576},
    {-5083159, 907200},
    {2161547, 907200},
    {-537217, 907200},
    {33953, 518400},
    // Cowell (corrector of the second sum)
    {33953, 518400},
    {424759, 453600},
    {-81629, 453600},
    {11143, 28350},
    {-27533, 72576},
    {110563, 453600},
    {-23017, 226800},
    {5627, 226800},
    {-9829, 3628800},
    // Adams-Bashforth 8
    {434241, 120960},
    {-1152169, 120960},
    {2183877, 120960},
    {-2664477, 120960},
    {2102243, 120960},
    {-1041723, 120960},
    {295767, 120960},
    {-36799, 120960},
    // Adams-Moulton
    {1070017, 3628800},
    {4467094, 3628800},
    {-4604594, 3628800},
    {5595358, 3628800},
    {-5033120, 3628800},
    {3146338, 3628800},
    {-1291214, 3628800},
    {312874, 3628800},
    {-33953, 3628800},
    // Dormand-Prince 5(4): a21; a31 a32; a41..a43; a51..a54; a61..a65; b1 b3 b4 b5 b6
    {1, 5},
    {3, 40},
    {9, 40},
    {44, 45},
    {-56, 15},
    {32, 9},
    {19372, 6561},
    {-25360, 2187},
    {64448, 6561},
    {-212, 729},
    {9017, 3168},
    {-355, 33},
    {46732, 5247},
    {49, 176},
    {-5103, 18656},
    {35, 384},
    {500, 1113},
    {125, 192},
    {-2187, 6784},
    {11, 84}};

// Takes the first count values, so a longer array is cut. A short one is refused before anything
// is appended.
bool append_narrowed(std::vector<float>& out, std::span<const double> values, std::size_t count) {
  if (values.size() < count) return false;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<float>(values[i]));
  return true;
}

// The view does not own its text, which must outlive the call that receives the descriptor.
WGPUStringView view_of(std::string_view text) { return WGPUStringView{text.data(), text.size()}; }

// The position of a kind in the list becomes its binding number, so reordering a list renumbers
// the bindings the kernels see.
WGPUBindGroupLayout make_layout(const GpuContext& context, std::string_view label,
                                std::initializer_list<WGPUBufferBindingType> kinds) {
  std::vector<WGPUBindGroupLayoutEntry> entries;
  for (WGPUBufferBindingType kind : kinds) {
    WGPUBindGroupLayoutEntry entry = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    entry.binding = static_cast<std::uint32_t>(entries.size());
    entry.visibility = WGPUShaderStage_Compute;
    entry.buffer.type = kind;
    entries.push_back(entry);
  }
  WGPUBindGroupLayoutDescriptor descriptor = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  descriptor.label = view_of(label);
  descriptor.entryCount = entries.size();
  descriptor.entries = entries.data();
  return context.api->DeviceCreateBindGroupLayout(context.device, &descriptor);
}

// Position in the list is the group index a layout gets.
WGPUPipelineLayout make_pipeline_layout(const GpuContext& context, std::string_view label,
                                        std::initializer_list<WGPUBindGroupLayout> groups) {
  const std::vector<WGPUBindGroupLayout> layouts(groups);
  WGPUPipelineLayoutDescriptor descriptor = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
  descriptor.label = view_of(label);
  descriptor.bindGroupLayoutCount = layouts.size();
  descriptor.bindGroupLayouts = layouts.data();
  return context.api->DeviceCreatePipelineLayout(context.device, &descriptor);
}

// The span borrows the vector. A temporary passed here lives until the end of the full expression,
// long enough for the upload call but not for storing the span.
template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& values) {
  return std::as_bytes(std::span(values));
}

std::once_flag resources_once;
std::unique_ptr<Gj8DeviceResources> resources;

std::unique_ptr<Gj8DeviceResources> build_resources(const GpuContext& context, const Gj8Sources& sources) {
  const std::vector<float> coefficients = gj8_nrlmsise_coefficients(sources.nrlmsise);
  const auto& g = sources.gravity;
  // One past the index of the last value, n = m = max_degree: degree 36 with stride 37 needs 36 x
  // 37 + 36 + 1 = 1369. The cast keeps the product from wrapping in 32 bits.
  const std::size_t needed = static_cast<std::size_t>(g.max_degree) * g.stride + g.max_degree + 1;
  // A stride not above the degree would make rows overlap. Nothing has been created on the device
  // yet, so there is nothing to release.
  if (coefficients.empty() || g.stride <= g.max_degree || g.c.size() < needed || g.s.size() < needed) return nullptr;

  // Taken before the first creation call, so errors counted earlier do not fail this build.
  const std::uint64_t errors_before = device_error_count();
  constexpr auto RO = WGPUBufferBindingType_ReadOnlyStorage;
  constexpr auto RW = WGPUBufferBindingType_Storage;
  constexpr auto UNIFORM = WGPUBufferBindingType_Uniform;
  auto built = std::make_unique<Gj8DeviceResources>();
  // Set before any handle is made: the destructor releases nothing while api is null.
  built->api = context.api;
  built->force_model_layout = make_layout(context, "force_model_bg2", {RO, RO, RO, RO});
  const auto gravity = gj8_gravity_tables(g);
  // The gravity and Pines tables go up as 64-bit doubles, the NRLMSISE-00 coefficients as 32-bit
  // floats.
  built->gravity_c = create_input_buffer(context, "gravity_c", bytes_of(gravity[0]));
  built->gravity_s = create_input_buffer(context, "gravity_s", bytes_of(gravity[1]));
  built->pines_norm = create_input_buffer(context, "pines_norm", bytes_of(gj8_pines_norm()));
  built->nrlmsise_coeff = create_input_buffer(context, "nrlmsise_coeff", bytes_of(coefficients));
  // Array order gives the binding numbers 0 to 3 of the force-model group; a swap would pass the
  // layout, whose four kinds are equal, and feed the kernels the wrong table.
  const Buffer* tables[] = {&built->gravity_c, &built->gravity_s, &built->pines_norm, &built->nrlmsise_coeff};
  std::vector<WGPUBindGroupEntry> entries;
  for (const Buffer* table : tables) {
    WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
    entry.binding = static_cast<std::uint32_t>(entries.size());
    entry.buffer = table->get();
    entry.size = WGPU_WHOLE_SIZE;
    entries.push_back(entry);
  }
  WGPUBindGroupDescriptor group = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
  group.label = view_of("force_model_bg2_instance");
  group.layout = built->force_model_layout;
  group.entryCount = entries.size();
  group.entries = entries.data();
  built->force_model_bind_group = context.api->DeviceCreateBindGroup(context.device, &group);

  using Clock = std::chrono::steady_clock;
  const bool profiled = env_get("NORVANE_GPU_PROFILE").has_value();
  // The measured time leaves out the force-model tables and their bind group, made above.
  const Clock::time_point started = Clock::now();
  built->propagation_layout_0 = make_layout(context, "gj8_bg0", {RO, RW, RO, RW});
  built->propagation_layout_1 = make_layout(context, "gj8_bg1", {RO, UNIFORM, RO, RW, RO});
  built->density_layout = make_layout(context, "gj8_nrlmsise_density_bg0", {RO, RW, RO, UNIFORM});
  built->sampling_layout = make_layout(context, "gj8_sample_output_bg0", {RO, RO, RW, UNIFORM});
  built->weights = create_input_buffer(context, "gj8_weights", bytes_of(gj8_weights()));
  built->inline_barrier = create_input_buffer(context, "gj8_inline_barrier", bytes_of(std::vector<std::uint32_t>{0}));
  // Holds one value because a storage binding cannot have size zero.
  built->dummy_density_table =
      create_input_buffer(context, "gj8_dummy_density_table", bytes_of(std::vector<double>{0}));
  built->propagation_pipeline_layout =
      make_pipeline_layout(context, "gj8_pipeline_layout",
                           {built->propagation_layout_0, built->propagation_layout_1, built->force_model_layout});
  // The force-model layout is group 1 here but group 2 in the propagation layout, so the shared
  // bind group must be set at a different index in each pass.
  built->density_pipeline_layout = make_pipeline_layout(context, "gj8_nrlmsise_density_pipeline_layout",
                                                        {built->density_layout, built->force_model_layout});
  built->sampling_pipeline_layout =
      make_pipeline_layout(context, "gj8_sample_output_pipeline_layout", {built->sampling_layout});
  if (profiled)
    NV_DEBUG(LOG_TARGET, "[gj8_gpu] init.total = {:.3f} s",
             std::chrono::duration<double>(Clock::now() - started).count());

  // Validation errors arrive through the uncaptured-error callback while the calls run.
  context.api->DevicePoll(context.device, 0, nullptr);
  if (device_error_count() != errors_before) return nullptr;
  // Tested besides the error count, so a null handle fails the build even if no error was counted.
  // A handle added to the record belongs in this list too.
  const void* handles[] = {built->force_model_layout,
                           built->force_model_bind_group,
                           built->propagation_layout_0,
                           built->propagation_layout_1,
                           built->density_layout,
                           built->sampling_layout,
                           built->propagation_pipeline_layout,
                           built->density_pipeline_layout,
                           built->sampling_pipeline_layout,
                           built->gravity_c.get(),
                           built->gravity_s.get(),
                           built->pines_norm.get(),
                           built->nrlmsise_coeff.get(),
                           built->weights.get(),
                           built->inline_barrier.get(),
                           built->dummy_density_table.get()};
  for (const void* handle : handles)
    if (handle == nullptr) return nullptr;
  return built;
}

}  // namespace

// Entries above the source's degree, and those with m > n, stay zero.
std::array<std::vector<double>, 2> gj8_gravity_tables(const Gj8GravitySource& source) {
  std::array<std::vector<double>, 2> out{std::vector<double>(GJ8_GRAVITY_VALUES, 0.0),
                                         std::vector<double>(GJ8_GRAVITY_VALUES, 0.0)};
  const std::uint32_t degree = std::min(source.max_degree, GJ8_FIELD_DEGREE);
  for (std::uint32_t n = 0; n <= degree; ++n) {
    for (std::uint32_t m = 0; m <= n; ++m) {
      const std::size_t from = static_cast<std::size_t>(n) * source.stride + m;
      const std::size_t to = n * GJ8_FIELD_ROW + m;
      // Unnormalised = normalised x N(n, m), N = sqrt(k (2n+1) (n-m)! / (n+m)!).
      long double scale = 1;
      if (n >= 2) {
        const long double k = m == 0 ? 1 : 2;
        // The product is (n+m)!/(n-m)!, without forming either factorial. For n = 2, m = 0 it is
        // the empty product 1 and the scale is sqrt(5) = 2.236; for m = 2 it is 1 x 2 x 3 x 4 = 24
        // and the scale is sqrt(10 / 24) = 0.6455.
        scale = std::sqrt(k * (2 * n + 1) / product(static_cast<int>(n - m) + 1, static_cast<int>(n + m)));
      }
      // Dividing by N turns the unnormalised value into the normalised one. An index past a short
      // array leaves zero, which matters to direct callers; build_resources has already checked
      // the sizes.
      if (from < source.c.size()) out[0][to] = static_cast<double>(source.c[from] / scale);
      if (from < source.s.size()) out[1][to] = static_cast<double>(source.s[from] / scale);
    }
  }
  return out;
}

// Three blocks fill the array without gaps: 35 zonal pairs (70 values), 37 rows of 36 tesseral
// pairs (2664, up to offset 2734) and a 37 x 37 block of H factors (1369, up to 4103). Slots no
// loop writes stay zero.
std::vector<double> gj8_pines_norm() {
  std::vector<double> out(GJ8_PINES_VALUES, 0.0);
  const int top = static_cast<int>(GJ8_FIELD_DEGREE);
  for (int n = 2; n <= top; ++n) {
    const long double ln = n;
    // Factors of the normalised recurrence P(n) = alpha u P(n-1) - beta P(n-2), with beta stored
    // positive. For n = 2 they are 1.5 x sqrt(5/3) = 1.9365 and 0.5 x sqrt(5) = 1.1180; at u = 1
    // this gives 1.9365 x sqrt(3) - 1.1180 = sqrt(5), as it should.
    out[2 * (n - 2)] = static_cast<double>((2 * ln - 1) / ln * std::sqrt((2 * ln + 1) / (2 * ln - 1)));
    out[2 * (n - 2) + 1] = static_cast<double>((ln - 1) / ln * std::sqrt((2 * ln + 1) / (2 * ln - 3)));
  }
  for (int n = 2; n <= top; ++n) {
    for (int m = 0; m < std::min(n, top); ++m) {  // both factors vanish from m = n on
      const std::size_t at = GJ8_PINES_TESSERAL_OFFSET + 2 * (static_cast<std::size_t>(top) * n + m);
      // This is N(n, m+1), the scale of the term being formed; its order is at least 1, hence the
      // fixed factor 2.
      const long double upper = std::sqrt(2.0L * (2 * n + 1) / product(n - m, n + m + 1));
      // Gamma is N(n, m+1) / N(n-2, m+1). From m = n - 2 on, order m+1 exceeds degree n-2 and the
      // product would contain a zero factor, so the slot keeps its 0.
      if (m < n - 2)
        out[at] = static_cast<double>(upper / std::sqrt(2.0L * (2 * n - 3) / product(n - m - 2, n + m - 1)));
      const long double k = m == 0 ? 1 : 2;
      // Delta is (2n-1) N(n, m+1) / N(n-1, m), where k is 1 for m = 0 as in the gravity scale. For
      // n = 2, m = 1: 3 x 0.6455 / 1.7321 = 1.1180.
      out[at + 1] = static_cast<double>((2 * n - 1) * upper / std::sqrt(k * (2 * n - 1) / product(n - m, n + m - 1)));
    }
  }
  for (int n = 2; n <= top; ++n) {
    for (int m = 0; m <= n; ++m) {
      // The ratio N(n, m) / N(n, m+1). The zonal case has its own form because k changes from 1 to
      // 2 between m = 0 and m = 1. For n = 2 the values are sqrt(3), 2 and 0; m = n gives 0.
      const long double h =
          m == 0 ? std::sqrt(n * (n + 1) / 2.0L) : std::sqrt(static_cast<long double>(n - m) * (n + m + 1));
      out[GJ8_PINES_H_OFFSET + GJ8_FIELD_ROW * n + m] = static_cast<double>(h);
    }
  }
  return out;
}

std::vector<float> gj8_nrlmsise_coefficients(const Gj8NrlmsiseSource& source) {
  std::vector<float> out;
  out.reserve(GJ8_NRLMSISE_VALUES);
  // The order of the calls sets the offsets: pt 0, pd 150, ps 1500, pdl 1650, ptl 1700, pma 2100,
  // ptm 3100, pdm 3110, sam 3190, pavgm 3290, ending at 3300. The first short array stops the
  // chain, and the partial result is dropped.
  const bool complete = append_narrowed(out, source.pt, 150) && append_narrowed(out, source.pd, 9 * 150) &&
                        append_narrowed(out, source.ps, 150) && append_narrowed(out, source.pdl, 2 * 25) &&
                        append_narrowed(out, source.ptl, 4 * 100) && append_narrowed(out, source.pma, 10 * 100) &&
                        append_narrowed(out, source.ptm, 10) && append_narrowed(out, source.pdm, 8 * 10) &&
                        append_narrowed(out, source.sam, 100) && append_narrowed(out, source.pavgm, 10);
  if (!complete) return {};
  return out;
}

std::vector<float> gj8_weights() {
  std::vector<float> out;
  out.reserve(2 * GJ8_WEIGHT_COEFFICIENTS);
  for (const Ratio& r : WEIGHT_RATIOS) {
    // Coefficient i lands at 2i (hi) and 2i + 1 (lo).
    const auto [hi, lo] = encode_ds(r.num / r.den);
    out.push_back(hi);
    out.push_back(lo);
  }
  return out;
}

// Null checks let a half-built record be destroyed. The bind group is released before the buffers
// it refers to, since members are destroyed after this body.
Gj8DeviceResources::~Gj8DeviceResources() {
  if (api == nullptr) return;
  for (WGPUPipelineLayout layout : {propagation_pipeline_layout, density_pipeline_layout, sampling_pipeline_layout})
    if (layout != nullptr) api->PipelineLayoutRelease(layout);
  if (force_model_bind_group != nullptr) api->BindGroupRelease(force_model_bind_group);
  for (WGPUBindGroupLayout layout :
       {force_model_layout, propagation_layout_0, propagation_layout_1, density_layout, sampling_layout})
    if (layout != nullptr) api->BindGroupLayoutRelease(layout);
}

const Gj8DeviceResources* gj8_device_resources(const GpuContext& context, const Gj8Sources& sources) {
  // Concurrent first callers wait here until the build ends. A null result counts as done, whereas
  // an exception leaves the flag unset and the next call builds again.
  std::call_once(resources_once, [&] { resources = build_resources(context, sources); });
  return resources.get();
}

}  // namespace nv::gpu
