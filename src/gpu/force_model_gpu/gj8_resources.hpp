// The constant device objects of the batch Gauss-Jackson 8 kernels: their bind-group and pipeline
// layouts, the force-model bind group (gravity field, Pines factors, NRLMSISE-00 coefficients) and
// the small constant buffers (integrator weights, inline barrier, placeholder density table).
// Built once per process on the first request and shared by every dispatch.
//
// This level cannot read the force-model tables itself: the caller hands them in as plain arrays.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "gpu/submission.hpp"

namespace nv::gpu {

inline constexpr std::uint32_t GJ8_FIELD_DEGREE = 36;
inline constexpr std::size_t GJ8_FIELD_ROW = GJ8_FIELD_DEGREE + 1;
inline constexpr std::size_t GJ8_GRAVITY_VALUES = GJ8_FIELD_ROW * GJ8_FIELD_ROW;  // 1369
inline constexpr std::size_t GJ8_PINES_VALUES = 4103;
inline constexpr std::size_t GJ8_PINES_TESSERAL_OFFSET = 70;
inline constexpr std::size_t GJ8_PINES_H_OFFSET = 2734;
inline constexpr std::size_t GJ8_NRLMSISE_VALUES = 3300;
inline constexpr std::size_t GJ8_WEIGHT_COEFFICIENTS = 55;

// The unnormalised field: index n x stride + m, through max_degree.
struct Gj8GravitySource {
  std::span<const double> c;
  std::span<const double> s;
  std::uint32_t stride = 0;
  std::uint32_t max_degree = 0;
};

// The NRLMSISE-00 coefficient arrays, two-dimensional ones row after row. ptm may hold more than
// the ten values the kernels read.
struct Gj8NrlmsiseSource {
  std::span<const double> pt;     // 150
  std::span<const double> pd;     // 9 x 150
  std::span<const double> ps;     // 150
  std::span<const double> pdl;    // 2 x 25
  std::span<const double> ptl;    // 4 x 100
  std::span<const double> pma;    // 10 x 100
  std::span<const double> ptm;    // >= 10
  std::span<const double> pdm;    // 8 x 10
  std::span<const double> sam;    // 100
  std::span<const double> pavgm;  // 10
};

struct Gj8Sources {
  Gj8GravitySource gravity;
  Gj8NrlmsiseSource nrlmsise;
};

// Fully normalised C and S through degree 36 (37 x 37, index n x 37 + m); degrees 0 and 1 copied.
std::array<std::vector<double>, 2> gj8_gravity_tables(const Gj8GravitySource& source);

// The Pines recursion factors: zonal alpha/beta pairs, tesseral gamma/delta pairs, H factors.
std::vector<double> gj8_pines_norm();

// The coefficient arrays narrowed to 32 bits at their fixed offsets; empty when an array is short.
std::vector<float> gj8_nrlmsise_coefficients(const Gj8NrlmsiseSource& source);

// Stormer, Cowell, Adams-Bashforth 8, Adams-Moulton and Dormand-Prince 5(4) coefficients, each a
// double-single (hi, lo) pair.
std::vector<float> gj8_weights();

// The record owns its handles: the process keeps it until it ends, and a failed build releases
// what it made.
struct Gj8DeviceResources {
  const WgpuApi* api = nullptr;
  WGPUBindGroupLayout force_model_layout = nullptr;  // "force_model_bg2"
  WGPUBindGroup force_model_bind_group = nullptr;    // "force_model_bg2_instance"
  Buffer gravity_c, gravity_s, pines_norm, nrlmsise_coeff;
  WGPUBindGroupLayout propagation_layout_0 = nullptr;        // "gj8_bg0"
  WGPUBindGroupLayout propagation_layout_1 = nullptr;        // "gj8_bg1"
  WGPUBindGroupLayout density_layout = nullptr;              // "gj8_nrlmsise_density_bg0"
  WGPUBindGroupLayout sampling_layout = nullptr;             // "gj8_sample_output_bg0"
  WGPUPipelineLayout propagation_pipeline_layout = nullptr;  // "gj8_pipeline_layout"
  WGPUPipelineLayout density_pipeline_layout = nullptr;      // "gj8_nrlmsise_density_pipeline_layout"
  WGPUPipelineLayout sampling_pipeline_layout = nullptr;     // "gj8_sample_output_pipeline_layout"
  Buffer weights, inline_barrier, dummy_density_table;
  std::uint32_t field_degree = GJ8_FIELD_DEGREE;

  Gj8DeviceResources() = default;
  Gj8DeviceResources(const Gj8DeviceResources&) = delete;
  Gj8DeviceResources& operator=(const Gj8DeviceResources&) = delete;
  ~Gj8DeviceResources();
};

// The process's record, built on the first call from `sources` (later calls ignore them); none when
// the tables are malformed or the device reported an error while the objects were made, and then
// for the rest of the process (a failed build is not retried).
const Gj8DeviceResources* gj8_device_resources(const GpuContext& context, const Gj8Sources& sources);

}  // namespace nv::gpu
