// The records of one solve: the input the run driver fills once (lowered requests, options,
// horizon, network, interned per-pair access tables), the expanded tasks every optimizer takes,
// the output, and the two task orders several optimizers share.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "bodies/sensor_network/sensor_network.hpp"
#include "core/total_order.hpp"
#include "scheduling/effect_requests.hpp"
#include "scheduling/schedule_records.hpp"
#include "scheduling/scheduling_access_fill.hpp"
#include "scheduling/sensor_task.hpp"

namespace nv {

// Lookups by std::string_view without building a string.
struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct SolveInput {
  std::vector<SensorTaskRequest> requests;
  SensorSchedulingOptions options;
  std::optional<ScheduleHorizon> horizon;
  const SensorNetwork* network = nullptr;
  // Sensor ids and target ids to dense indices, in order of first appearance.
  std::unordered_map<std::string, std::uint32_t, TransparentStringHash, std::equal_to<>> interner;
  // (sensor index << 32 | target index) -> the context's access record of the pair.
  std::unordered_map<std::uint64_t, const AccessFillEntry*> pairs;
  const std::map<std::string, SharedEphemeris>* ephemerides = nullptr;
  // The effect path's position-error samples by target id; none on the plain path.
  const PositionErrorSampleTable* position_errors = nullptr;

  std::optional<std::uint32_t> index_of(std::string_view id) const;
  // Interns an id: its index, or the next free one for a new id.
  std::uint32_t intern(const std::string& id);
  const AccessFillEntry* access_entry(std::string_view sensor_id, std::string_view target_id) const;
  std::optional<Eigen::Vector3d> look_direction(std::string_view sensor_id, std::string_view target_id) const;
  std::optional<double> slant_range(std::string_view sensor_id, std::string_view target_id) const;
};

struct ExpandedTask {
  SensorTask task;
  std::uint64_t request_index = 0;
  std::uint64_t index_in_request = 0;
};

// Which committed looks, tasked for other targets, certifiably held a target in view: caught
// target id -> look indices in schedule order.
using CollateralMap = std::unordered_map<std::string, std::vector<std::size_t>>;

struct SolveOutput {
  SensorSchedule schedule;
  CollateralMap collateral;
};

// A priority at or below the cutoff is hard.
inline bool is_hard(std::uint32_t priority, std::uint32_t cutoff) { return priority <= cutoff; }

// The task-table order: hard before soft; hard by priority; soft by weight descending (total
// order), then priority; then request index, then index in the request. Returns the positions
// of `tasks` in that order.
std::vector<std::size_t> task_table_order(std::span<const ExpandedTask> tasks, std::uint32_t hard_band_cutoff);

// The soft order of a list of soft tasks (given in expanded-task order): weight descending by
// total order, priority ascending, target id ascending, task-type class ascending, then list
// order. Returns the positions in that order.
std::vector<std::size_t> soft_order(std::span<const SensorTask* const> tasks);

}  // namespace nv
