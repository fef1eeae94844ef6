// What the tests of the batch Gauss-Jackson 8 propagation pass reach (through tests/hooks and the
// test-only module only).
#pragma once

#include <atomic>
#include <cstdint>

#include "gpu/gj8_gpu/gj8_propagation.hpp"

namespace nv::gpu::detail {

// When non-zero, (first << 32) | rest: the PEC steps of the first and of every later chunk instead
// of the device's own counts (to drive many chunks with a short run, or an over-long chunk into the
// loop cap of a software adapter).
extern std::atomic<std::uint64_t> gj8_chunk_steps_override;
// The next propagation binds a map-read buffer as its output, which the device refuses.
extern std::atomic<bool> gj8_break_next_binding;

// The kernel's uniform record `GJ8Params`, field for field (104 bytes). A pair is (hi, lo) with
// hi = f32(x), lo = f32(x - hi).
struct Gj8ParamsRecord {
  std::uint32_t n_sats = 0;
  std::uint32_t n_steps = 0;
  std::uint32_t force_flags = 0;
  std::uint32_t gravity_degree = 0;
  float mu_hi = 0, mu_lo = 0;
  float r_eq_hi = 0, r_eq_lo = 0;
  float omega_earth = 0;
  float mu_sun_hi = 0, mu_sun_lo = 0;
  float mu_moon_hi = 0, mu_moon_lo = 0;
  float srp_pressure_hi = 0, srp_pressure_lo = 0;
  float au_km_hi = 0, au_km_lo = 0;
  float earth_radius = 0;
  float sun_radius = 0;
  float h_hi = 0, h_lo = 0;
  std::uint32_t gravity_buf_stride = 0;
  std::uint32_t chunk_start_step = 0;
  std::uint32_t total_n_steps = 0;
  std::uint32_t startup_epoch_count = 0;
  std::uint32_t do_rk4_startup = 0;
};
static_assert(sizeof(Gj8ParamsRecord) == 104);

Gj8ParamsRecord gj8_params_record(const Gj8PassInputs& inputs, const Gj8Chunk& chunk, bool first);

// "gj8_params": the record in a uniform buffer.
Buffer create_gj8_params_buffer(const GpuContext& context, const Gj8ParamsRecord& record);

}  // namespace nv::gpu::detail
