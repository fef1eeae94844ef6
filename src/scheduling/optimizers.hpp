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
// The most annealing chains one run starts: each is a full search of up to 2048 decodings of the
// soft band, and chains past the pool's size only repeat the search with other seeds.
inline constexpr std::uint32_t MAXIMUM_EFFECT_WEIGHTED_CHAINS = 1024;

// The refusal of a run whose effect-weighted optimizer would start more chains than the bound.
std::optional<Error> chain_count_refusal(const SensorSchedulingOptions& options);

// The work one branch-and-bound search may do besides its node limit, in units of one slot
// table cell or task looked at: BRANCH_AND_BOUND_WORK_FLOOR plus BRANCH_AND_BOUND_WORK_PER_CELL
// for every (soft task, sensor) cell. Past it the search stops as at its node limit, with the
// best commitment order found so far.
inline constexpr std::uint64_t BRANCH_AND_BOUND_WORK_FLOOR = 100'000'000;
inline constexpr std::uint64_t BRANCH_AND_BOUND_WORK_PER_CELL = 64;
std::uint64_t branch_and_bound_work_limit(std::size_t soft_tasks, std::size_t sensors);

// Only scheduled and unscheduled lists are set. `cut_short`, when given, receives the search's
// work budget when the node or work budget stopped it before it had searched every order it could
// not prune, and stays empty otherwise.
SensorSchedule solve_constraint_programming(const SolveInput& input, std::span<const ExpandedTask> tasks,
                                            const SensorSchedule& incumbent,
                                            std::optional<std::uint64_t>* cut_short = nullptr);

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
