// Close-approach screening on the device: the two screening kernels (all pairs of a population in
// tiles of 512, and every member against one external satellite), their pipelines, and the host
// drivers that dispatch them and read back the emitted candidates.
//
// Both kernels work in 32-bit floats on knot grids shared by every satellite (TEME km and km/s);
// each emits one record per flagged knot interval whose refined minimum lies within the
// threshold. Records come back in the order the device handed out slots, which varies from run to
// run; choosing one approach per pair is the caller's.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/compute_pipeline.hpp"
#include "gpu/submission.hpp"

namespace nv::gpu {

inline constexpr std::string_view CONJUNCTION_SCREEN_LOG_TARGET = "norvane::gpu::conjunction_screen";
inline constexpr std::uint32_t CONJUNCTION_TILE_SIZE = 512;
// 1024 workgroups of 256 threads: one thread per local pair of a tile pair (512 x 512).
inline constexpr std::uint32_t CONJUNCTION_TILE_PAIR_WORKGROUPS = 1024;
inline constexpr std::uint32_t CONJUNCTION_WORKGROUP_SIZE = 256;
// Starting capacities of the results buffer, in records.
inline constexpr std::uint32_t ALL_PAIRS_MAX_RESULTS = 10'000'000;
inline constexpr std::uint32_t VS_ONE_MAX_RESULTS = 100'000;

// One emitted approach (16 bytes, the kernels' layout).
struct GPUCloseApproach {
  std::uint32_t sat_i = 0;       // all pairs: the lower index; vs one: the member
  std::uint32_t sat_j = 0;       // all pairs: the higher index; vs one: 0
  float tca_offset_seconds = 0;  // after knot 0
  float min_dist = 0;            // km
};
static_assert(sizeof(GPUCloseApproach) == 16);

// The upper triangle of tile pairs (diagonal included), numbered row by row. Both are exact in
// 32-bit integers for every triangle whose pair count fits them.
std::uint32_t tile_row_start(std::uint32_t row, std::uint32_t n_tiles);
std::pair<std::uint32_t, std::uint32_t> decode_tile_pair(std::uint32_t index, std::uint32_t n_tiles);
// ceil(n / 512), and T (T + 1) / 2.
std::uint64_t conjunction_tile_count(std::uint64_t n_sats);
std::uint64_t conjunction_tile_pair_count(std::uint64_t n_tiles);

// The pipelines, built once per process; nullptr when the device refused the kernel.
const ComputeFamily* conjunction_screen_pipeline(const GpuContext& context);
const ComputeFamily* conjunction_screen_vs_one_pipeline(const GpuContext& context);

// The most records one results buffer may hold on this device: the storage binding limit over
// 16 bytes, within [1, 2^32 - 1].
std::uint32_t conjunction_result_cap(const GpuContext& context);
// The capacity a screen starts from (`standard` unless a test lowered it).
std::uint32_t conjunction_initial_max_results(std::uint32_t standard);

// One dispatch: the records read back, or an overflow (more emitted than the buffer held and no
// partial result allowed), with the number the device emitted either way.
struct ScreenDispatch {
  std::vector<GPUCloseApproach> records;
  bool overflowed = false;
  std::uint32_t emitted = 0;
};

// Seconds of the device side of a screen: upload (packing, buffers and recorded commands),
// dispatch (submission until the device answers) and read-back (copying and decoding); and the
// caller's refinement of the candidates on the CPU.
struct ConjunctionTimings {
  double upload = 0;
  double dispatch = 0;
  double read_back = 0;
  double refine = 0;
};
// The timings of the latest GPU screen that completed, for the benchmark.
ConjunctionTimings last_conjunction_timings();
void record_conjunction_timings(const ConjunctionTimings& timings);

// The emitted count from the counter's staging words, and the first n records from the records'
// staging words; a DeviceError when the words do not hold them.
DeviceResult<std::uint32_t> read_gpu_result_count(std::span<const std::uint32_t> words);
DeviceResult<std::vector<GPUCloseApproach>> read_gpu_close_approaches(std::span<const std::uint32_t> words,
                                                                      std::size_t n);

// The all-pairs kernel over tile pairs [first_tile_pair, first_tile_pair + tile_pairs) of the
// knot ("ca_knots", knot-major) and bound ("ca_radius_bounds") buffers the caller uploaded.
struct AllPairsDispatch {
  std::uint32_t n_sats = 0;
  std::uint32_t n_knots = 0;
  double step_seconds = 0;
  double threshold_km = 0;  // the threshold the kernel tests
  std::uint32_t max_results = 1;
  std::uint32_t first_tile_pair = 0;
  std::uint32_t tile_pairs = 0;
  bool allow_partial = false;
};
DeviceResult<ScreenDispatch> gpu_conjunction_screen_all_pairs(const GpuContext& context, const Buffer& knots,
                                                              const Buffer& radius_bounds,
                                                              const AllPairsDispatch& dispatch,
                                                              ConjunctionTimings* timings = nullptr);

// The inputs of the one-against-members screen: members' knots knot-major, the external
// satellite's knots knot after knot, members' (r_min, r_max), the external satellite's bounds.
struct VsOneInput {
  std::span<const float> knots;
  std::span<const float> external_knots;
  std::span<const float> radius_bounds;
  float external_min_r = 0;
  float external_max_r = 0;
  double step_seconds = 0;
  double threshold_km = 0;
  std::uint32_t n_sats = 0;
  std::uint32_t n_knots = 0;
};
struct VsOneBuffers {
  Buffer knots;
  Buffer external_knots;
  Buffer radius_bounds;
};
DeviceResult<ScreenDispatch> gpu_conjunction_screen_vs_one_dispatch(const GpuContext& context,
                                                                    const VsOneBuffers& buffers,
                                                                    const VsOneInput& input, std::uint32_t max_results,
                                                                    bool allow_partial,
                                                                    ConjunctionTimings* timings = nullptr);
// Uploads the inputs and dispatches, doubling the results buffer on overflow up to the device cap,
// where the capped prefix is kept (both with a warning). NotTaken without a device or kernel, or
// when the inputs do not fit the device; DeviceError when the device failed.
DeviceResult<std::vector<GPUCloseApproach>> gpu_conjunction_screen_vs_one(const VsOneInput& input,
                                                                          ConjunctionTimings* timings = nullptr);

}  // namespace nv::gpu
