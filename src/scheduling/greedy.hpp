// The first schedule of every solve: the hard band placed by an exact depth-first search (with
// a greedy fallback past its node budget), then the soft band one task at a time on its best
// sensor. A placed look is never moved by a later task.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "scheduling/feasibility.hpp"

namespace nv {

inline constexpr std::uint64_t HARD_BAND_NODE_LIMIT = 100'000;
// From this many sensors the hard-band search keeps a feasibility table.
inline constexpr std::size_t FEASIBILITY_TABLE_SENSORS = 8;

// The schedule with, for each committed look and each unscheduled entry, the position of its
// task in the expanded-task list: later stages match looks to tasks by position, never by a key
// two tasks may share.
struct GreedyResult {
  SensorSchedule schedule;
  std::vector<std::size_t> look_tasks;
  std::vector<std::size_t> unscheduled_tasks;
};

GreedyResult greedy_schedule(const SolveInput& input, std::span<const ExpandedTask> tasks);

struct HardBandOption {
  ModifiedJulianDate start;
  std::size_t sensor_index = 0;
  ModifiedJulianDate end;
};

// The task's left-justified slots on every eligible sensor: at a window start or right after a
// reservation, by (start, sensor index).
std::vector<HardBandOption> hard_band_options(const SolveInput& input, std::span<const NetworkSensor> sensors,
                                              const SensorTask& task, const SensorTimelines& timelines);

// A scheduled look of a task on a table entry, provenance Goal.
ScheduledSensorTask make_look(const SensorTask& task, const NetworkSensor& entry, const ModifiedJulianDate& start,
                              const ModifiedJulianDate& end,
                              SensorTaskProvenance provenance = SensorTaskProvenance::Goal);

}  // namespace nv
