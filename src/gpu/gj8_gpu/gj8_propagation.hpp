// The batch Gauss-Jackson 8 propagation pass on the device: one invocation per satellite starts the
// history with eight Dormand-Prince 5(4) steps, then marches the fixed-step predict-evaluate-correct
// scheme and writes position and velocity at every node. The host driver fills the inputs, this
// side encodes the chunks of steps into one submission and reads the output back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "gpu/force_model_gpu/gj8_resources.hpp"
#include "gpu/submission.hpp"

namespace nv::gpu {

// PEC steps per dispatch; the history hands over between dispatches through the ping-pong buffers.
inline constexpr std::uint32_t GJ8_STEPS_PER_CHUNK = 500;
inline constexpr std::uint32_t GJ8_WORKGROUP_SIZE = 64;
inline constexpr std::uint32_t GJ8_STARTUP_EPOCHS = 41;
inline constexpr std::uint32_t GJ8_STARTUP_ROWS = 9;
inline constexpr std::size_t GJ8_HISTORY_VALUES = 81;  // nine (position, velocity, acceleration)
inline constexpr std::size_t GJ8_EPOCH_RECORD_FLOATS = 48;

// Force bits of the kernel. Drag acts only with both FLAG_DRAG and FLAG_DRAG_NRLMSISE.
inline constexpr std::uint32_t GJ8_FLAG_GRAVITY = 1;
inline constexpr std::uint32_t GJ8_FLAG_DRAG = 2;
inline constexpr std::uint32_t GJ8_FLAG_SRP = 4;
inline constexpr std::uint32_t GJ8_FLAG_SHADOW = 8;
inline constexpr std::uint32_t GJ8_FLAG_SUN_THIRD = 16;
inline constexpr std::uint32_t GJ8_FLAG_MOON_THIRD = 32;
inline constexpr std::uint32_t GJ8_FLAG_TIDES = 64;
inline constexpr std::uint32_t GJ8_FLAG_DRAG_NRLMSISE = 128;

// The per-chunk buffers the host creates: "gj8_sat_props" (Cd, drag A/m, Cr, radiation A/m as
// 32-bit floats, 16 bytes per satellite), "gj8_initial_state" (six doubles per satellite, TEME
// km and km/s at the window start) and the two history buffers (648 bytes per satellite).
struct Gj8BufferSet {
  Buffer sat_props;
  Buffer initial_state;
  Buffer history_a;
  Buffer history_b;
};

// Per satellite: Cd, drag area-to-mass (m^2/kg), Cr, radiation area-to-mass (m^2/kg).
struct Gj8SatProps {
  float cd = 0;
  float drag_area_to_mass = 0;
  float cr = 0;
  float srp_area_to_mass = 0;
};
static_assert(sizeof(Gj8SatProps) == 16);

// The chunk's buffers with their contents; `initial_states` holds six values per satellite.
// NotTaken when the sizes disagree or pass the device's limits.
DeviceResult<Gj8BufferSet> create_gj8_buffer_set(const GpuContext& context, std::span<const Gj8SatProps> props,
                                                 std::span<const double> initial_states);

struct Gj8PassInputs {
  const GpuContext* context = nullptr;
  const Gj8DeviceResources* resources = nullptr;  // group 2 and its coefficient degree
  const Gj8BufferSet* buffers = nullptr;
  const Buffer* epoch_data = nullptr;  // 48 floats per epoch of the density-epoch grid
  double mu = 0;                       // km^3/s^2
  double r_eq = 0;                     // km
  double mu_sun = 0;
  double mu_moon = 0;
  double srp_pressure = 0;  // N/m^2 at 1 AU
  double au_km = 0;
  float omega_earth = 0;  // rad/s
  float shadow_earth_radius = 0;
  float shadow_sun_radius = 0;
  double h = 0;  // s
  std::uint32_t gravity_degree = 0;
  std::uint32_t force_flags = 0;
  std::uint32_t startup_epoch_count = GJ8_STARTUP_EPOCHS;
  std::uint32_t n_steps = 0;  // PEC steps of the whole run
  std::uint32_t n_sats = 0;
};

// Where the drag variant reads its densities: nowhere (placeholder table), a table the host built
// (uploaded by the pass) or the buffer the density pass filled on the device. Both tables hold one
// density (kg/m^3) per satellite and density epoch, satellite-major.
struct DensityTableNone {};
struct DensityTableCpu {
  std::span<const double> values;
};
struct DensityTableGpu {
  const Buffer* buffer = nullptr;
};
using DensityTableSource = std::variant<DensityTableNone, DensityTableCpu, DensityTableGpu>;

// The device-resident result: rows of six doubles, row r of satellite s at (s x (n + 9) + r) x 6;
// `byte_size` = 48 x n_sats x (n + 9). The buffer also carries, past the rows, each satellite's
// count of completed steps, which the read-back checks so a run the device cut short fails.
struct Gj8Output {
  Buffer buffer;
  std::uint64_t byte_size = 0;
  std::uint32_t n_sats = 0;
  std::uint32_t n_steps = 0;
};

// One dispatch of the run: its first PEC step (global index) and its step count. The first chunk
// also runs the start-up.
struct Gj8Chunk {
  std::uint32_t start_step = 0;
  std::uint32_t n_steps = 0;
};

// PEC steps per dispatch on this device: the first (which also runs the start-up) and the rest.
// GJ8_STEPS_PER_CHUNK each, except on software adapters that stop every loop of an invocation
// after a fixed total of iterations; there the counts are chosen to stay inside that total for
// the degree and drag variant of the run.
struct Gj8ChunkSteps {
  std::uint32_t first = GJ8_STEPS_PER_CHUNK;
  std::uint32_t rest = GJ8_STEPS_PER_CHUNK;
};
Gj8ChunkSteps gj8_chunk_steps(const GpuContext& context, std::uint32_t gravity_degree, std::uint32_t force_flags,
                              bool fused);

// The dispatches of a run of `n_steps` PEC steps: at least one (the start-up alone when n is 0).
std::vector<Gj8Chunk> plan_gj8_chunks(std::uint32_t n_steps, Gj8ChunkSteps steps);

// Bytes of the output buffer of a run of `n_sats` over `n_grid` nodes (start-up rows included): the
// 48-byte rows, one completion word per satellite and a trailing word. The whole buffer is bound,
// so it must fit the device's storage binding, and chunks of satellites are sized by it.
inline constexpr std::uint64_t GJ8_OUTPUT_ROW_BYTES = 48;
inline constexpr std::uint64_t GJ8_COMPLETION_BYTES = 8;
inline constexpr std::uint64_t GJ8_OUTPUT_TRAILER_BYTES = 8;
constexpr std::uint64_t gj8_output_buffer_bytes(std::uint64_t n_sats, std::uint64_t n_grid) {
  return (GJ8_OUTPUT_ROW_BYTES * n_grid + GJ8_COMPLETION_BYTES) * n_sats + GJ8_OUTPUT_TRAILER_BYTES;
}

// Encodes every chunk into one submission. NotTaken when the inputs are incomplete, the pipeline
// did not build or the sizes pass the device's limits; DeviceError when the device failed.
DeviceResult<Gj8Output> submit_gj8_propagation(const Gj8PassInputs& inputs, const DensityTableSource& density,
                                               bool fused);

// The rows, byte_size / 8 values. DeviceError when the device, the mapping or the deadline failed,
// or a satellite's run stopped before its last step.
DeviceResult<std::vector<double>> read_back_gj8_output(const GpuContext& context, const Gj8Output& output);

// Only the completion check (for callers that read sampled rows instead of the whole output).
DeviceResult<void> verify_gj8_completion(const GpuContext& context, const Gj8Output& output);

}  // namespace nv::gpu
