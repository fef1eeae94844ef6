// Association scoring on the device: the kernel's pipeline and the host driver that uploads the
// packed observations, collections, states and cutoffs, scores every (observation, satellite)
// pair in one dispatch and reads back the candidates that pass every grade. Candidates come back
// in the order the device handed out slots, which varies from run to run; the one-to-one
// assignment belongs to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "gpu/compute_pipeline.hpp"
#include "gpu/submission.hpp"

namespace nv::gpu {

inline constexpr std::string_view ASSOCIATION_LOG_TARGET = "norvane::gpu::association";

// Record strides in 64-bit words.
inline constexpr std::size_t ASSOCIATION_OBS_STRIDE = 24;
inline constexpr std::size_t ASSOCIATION_COLLECTION_STRIDE = 7;
inline constexpr std::size_t ASSOCIATION_STATE_STRIDE = 6;
// The kernel indexes pairs with 32-bit integers.
inline constexpr std::uint64_t ASSOCIATION_MAX_PAIRS = 4294967295ULL;

// Channel bits of an observation's mask.
namespace association_mask {
inline constexpr std::uint32_t RA = 1u << 0;
inline constexpr std::uint32_t DEC = 1u << 1;
inline constexpr std::uint32_t RANGE = 1u << 2;
inline constexpr std::uint32_t RANGE_RATE = 1u << 3;
inline constexpr std::uint32_t RA_RATE = 1u << 4;
inline constexpr std::uint32_t DEC_RATE = 1u << 5;
inline constexpr std::uint32_t SIGNAL = 1u << 6;
inline constexpr std::uint32_t FDOA = 1u << 7;
inline constexpr std::uint32_t TX_FREQ = 1u << 8;
inline constexpr std::uint32_t OBSERVER_VELOCITY = 1u << 9;
inline constexpr std::uint32_t DIRECTION = 1u << 10;
inline constexpr std::uint32_t SECONDARY_VELOCITY = 1u << 11;
inline constexpr std::uint32_t TDOA = 1u << 12;
}  // namespace association_mask

// The pipeline, built once per process; nullptr when the device refused the kernel. Only devices
// with 64-bit shader floats may run it.
const ComputeFamily* association_pipeline(const GpuContext& context);

// Everything one scoring run reads. `observation_meta` holds (collection index, index within the
// collection, mask, epoch index) per observation; states are epoch-major (epoch x n_sats + sat).
struct AssociationKernelInput {
  std::span<const std::array<std::uint32_t, 4>> observation_meta;
  std::span<const double> observation_data;  // 24 per observation
  std::span<const double> collection_data;   // 7 per collection
  std::span<const double> state_data;        // 6 per state
  std::span<const std::uint32_t> state_valid;
  std::array<double, 12> thresholds{};
  std::uint32_t n_sats = 0;
};

// One proposed pair (confidence code 2 High, 1 Medium, 0 Low; score: the largest graded value).
struct AssociationCandidateRecord {
  std::uint32_t observation = 0;
  std::uint32_t satellite = 0;
  std::uint32_t confidence = 0;
  double score = 0;
};

// The capacity a run starts from: max(1, min(total, max(4096, 256 x observations))), unless a
// test lowered it.
std::uint64_t association_initial_max_results(std::uint64_t observations, std::uint64_t total_pairs);

// The byte sizes of every buffer of a run over these counts holding `max_results` candidate slots,
// inputs first (saturating, so an absurd count cannot wrap into a size that fits).
std::vector<std::uint64_t> association_buffer_sizes(std::uint64_t observations, std::uint64_t collections,
                                                    std::uint64_t states, std::uint64_t max_results);

// Scores every pair. The candidate buffers double (up to the pair count) while the device reports
// more candidates than they hold, with a warning. NotTaken without a 64-bit-float device or
// kernel, or when a buffer (doublings included) would not fit the device; DeviceError when the
// device failed, the read-back did not come in time, Ctrl-C stopped the wait, or the device
// reported more candidates than pairs.
DeviceResult<std::vector<AssociationCandidateRecord>> gpu_association_score(const GpuContext& context,
                                                                            const AssociationKernelInput& input);

}  // namespace nv::gpu
