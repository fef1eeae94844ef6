// The soft-band optimizers that run on the baseline: the branch-and-bound search over
// commitment orders and the seeded annealing chains over insertion orders. Both keep the
// baseline's hard-band looks exactly and never return a schedule scoring below it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "scheduling/feasibility.hpp"

namespace nv {

inline constexpr std::uint64_t BRANCH_AND_BOUND_NODE_LIMIT = 250'000;

// Only scheduled and unscheduled lists are set.
SensorSchedule solve_constraint_programming(const SolveInput& input, std::span<const ExpandedTask> tasks,
                                            const SensorSchedule& incumbent);

struct SoftTask {
  const SensorTask* task = nullptr;
  double effect_weight = 0.0;
};

// What every chain reads: the sensors, the soft tasks in soft order, their candidates
// (row-major by soft task) and the hard band's timelines.
struct EffectWeightedSetup {
  const SolveInput* input = nullptr;
  std::vector<NetworkSensor> sensors;
  std::vector<SoftTask> soft;
  std::vector<TaskSensorCandidate> candidates;
  SensorTimelines base;
};

EffectWeightedSetup effect_weighted_setup(const SolveInput& input, std::span<const ExpandedTask> tasks,
                                          const SensorSchedule& baseline);
// The chain seed: a function of the sensors, the soft demand and three options only.
std::uint64_t chain_seed(const EffectWeightedSetup& setup, const SensorSchedulingOptions& options);
// Steps of one chain over n soft tasks.
std::uint64_t chain_iterations(std::size_t n);
// One annealing step's draws: the swapped positions and, when the move scored lower, the
// uniform deviate that decided it.
struct ChainDraw {
  std::size_t i = 0;
  std::size_t j = 0;
  std::optional<double> u;
};
// `trace`, when given, receives every step's draws (tests compare them with a transcription).
SensorSchedule run_annealing_chain(const EffectWeightedSetup& setup, std::uint64_t seed, const SensorSchedule& baseline,
                                   std::uint32_t hard_band_cutoff, std::uint64_t chain_index,
                                   std::vector<ChainDraw>* trace = nullptr);
// max(1, chains) chains on the pool in batches, reduced in chain order; the best only when it
// beats the baseline strictly.
SensorSchedule run_effect_weighted(const SolveInput& input, std::span<const ExpandedTask> tasks,
                                   const SensorSchedule& baseline);

// The SplitMix64 finaliser.
std::uint64_t splitmix64_mix(std::uint64_t z);

}  // namespace nv
