// Local search over a placed schedule: each unplaced soft task with access is inserted directly
// where it fits, else by moving one and then two placed looks to other slots. Nothing is ever
// unplaced, so the hard band stays complete and each accepted move adds one task.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "scheduling/feasibility.hpp"

namespace nv {

struct WorkingTask {
  const SensorTask* task = nullptr;
  double effect_weight = 0.0;
  std::uint64_t request_index = 0;
  std::uint64_t index_in_request = 0;
  std::uint32_t priority = 0;
};

struct Placement {
  std::size_t task = 0;
  std::size_t sensor = 0;
  ModifiedJulianDate start;
  ModifiedJulianDate end;
};

struct WorkingSchedule {
  std::vector<NetworkSensor> sensors;
  std::vector<WorkingTask> tasks;  // task-table order
  std::vector<Placement> placements;
  std::vector<std::size_t> unplaced;  // ascending
  std::vector<std::string> reasons;   // one per task, empty for placed ones
  std::vector<std::uint8_t> has_access;
  std::uint32_t hard_band_cutoff = 1;
};

// Task index -> its candidate on every sensor, built on first use and kept for the run.
using CandidateCache = std::unordered_map<std::size_t, std::vector<TaskSensorCandidate>>;

// The work the passes of one run may do together, in units of about one slot search or one look
// visited: LOCAL_SEARCH_WORK_FLOOR plus LOCAL_SEARCH_WORK_PER_CELL for every (task, sensor)
// cell of the instance. Once it is spent no further trial starts; the moves already accepted
// stand, and the candidates left untried are counted.
inline constexpr std::uint64_t LOCAL_SEARCH_WORK_FLOOR = 20'000'000;
inline constexpr std::uint64_t LOCAL_SEARCH_WORK_PER_CELL = 64;
std::uint64_t local_search_work_limit(std::size_t tasks, std::size_t sensors);

struct LocalSearchBudget {
  std::uint64_t limit = 0;
  std::uint64_t spent = 0;
  std::uint64_t untried = 0;  // candidates a pass did not reach once the budget was spent
  bool reached() const { return spent > limit; }
};

// One pass; true when at least one task was inserted.
bool local_search_pass(WorkingSchedule& schedule, const SolveInput& input, CandidateCache& cache,
                       LocalSearchBudget& budget);

// A look's busy interval charged against the sensor's latest-ending reservation, inserted in
// block-start order (local search, constraint programming, the chains and backfill share it).
BusyInterval latest_ending_busy_interval(const BusyList& list, const Sensor& sensor,
                                         const std::optional<Eigen::Vector3d>& direction,
                                         const ModifiedJulianDate& start, const ModifiedJulianDate& end);
void commit_look(BusyList& list, const Sensor& sensor, const std::optional<Eigen::Vector3d>& direction,
                 const ModifiedJulianDate& start, const ModifiedJulianDate& end);

// The candidate of a task on every table sensor (ineligible entries marked).
std::vector<TaskSensorCandidate> task_candidates(const SolveInput& input, std::span<const NetworkSensor> sensors,
                                                 const SensorTask& task);

}  // namespace nv
