// The fused SGP4-XP kernel on the device: its pipeline family (built only on devices with 64-bit
// shader floats, together with the drag-density table buffer) and the dispatch of a prepared batch.
// The caller prepares the element values; this side knows only plain arrays in dispatch order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gpu/submission.hpp"

namespace nv::gpu {

inline constexpr std::size_t XP_SEED_VALUES = 13;
inline constexpr std::size_t XP_LS_VALUES = 14;
inline constexpr std::size_t XP_DRAG_DENSITY_VALUES = 3360;
inline constexpr std::uint32_t XP_WORKGROUP_SIZE = 64;
// The code a satellite's slot holds until its thread writes its own.
inline constexpr std::int32_t XP_CODE_UNFINISHED = -1;

// The kernel's per-satellite parameter record (72 bytes, the WGSL field order).
struct XpSatParams {
  std::uint32_t ls_mode = 0;
  std::uint32_t include_drag = 0;
  std::uint32_t include_tesral = 0;
  std::uint32_t include_rp = 0;
  std::int32_t resonance_type = 0;
  std::uint32_t tesseral_offset = 0;  // into `tesseral_values`
  std::uint32_t tesseral_len = 0;
  std::uint32_t pad = 0;
  double epoch_ds50 = 0;
  double drag_coeff = 0;
  double rp_coeff = 0;
  double initial_step = 0;
  double tesral_epoch_phase = 0;
};
static_assert(sizeof(XpSatParams) == 72);

// One batch, satellite-major: seed rows (13 per satellite), parameters, the concatenated resonance
// tables, minutes from each satellite's element epoch per (satellite, epoch), and the lunar-solar
// rows: the distinct rows (14 values each) and, per (satellite, epoch), the index of its row.
// Satellites of one element epoch share their rows, so the (satellite, epoch) rows the kernel
// reads are laid out only for one dispatch at a time.
struct XpFusedBatch {
  std::span<const double> seed_rows;
  std::span<const XpSatParams> params;
  std::span<const double> tesseral_values;
  std::span<const double> minutes;
  std::span<const double> ls_distinct_rows;
  std::span<const std::uint32_t> ls_row_of;
  std::size_t n_sats = 0;
  std::size_t n_epochs = 0;
};

// Seconds of one batch on the device side, summed over its chunks: upload (encoding, buffers and
// the recorded commands), dispatch (submission until the device answers) and read-back (copying
// and decoding the results).
struct XpFusedTimings {
  double upload = 0;
  double dispatch = 0;
  double read_back = 0;
};

// states[(s x E + e) x 6 + c]: x, y, z (km), vx, vy, vz (km/s) TEME; codes[s] the kernel's code.
struct XpFusedStates {
  std::vector<double> states;
  std::vector<std::int32_t> codes;
  XpFusedTimings timings;
};

// Whether the process has a device that can run the fused kernel (64-bit shader floats and the
// kernel built); `drag_density` is the theory's drag table (3360 values), uploaded once when the
// family is built.
bool xp_fused_available(std::span<const double> drag_density);

// Runs the batch in as few dispatches as the device's buffer and binding limits allow (satellites
// split into consecutive chunks). NotTaken when there is no device with 64-bit floats, the kernel
// did not build, or one satellite alone exceeds the limits; DeviceError when the device failed.
DeviceResult<XpFusedStates> run_xp_fused(const XpFusedBatch& batch, std::span<const double> drag_density);

}  // namespace nv::gpu
