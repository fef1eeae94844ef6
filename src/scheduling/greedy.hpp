// The first schedule of every solve: the hard band placed by an exact depth-first search (with
// a greedy fallback past its node budget), then the soft band one task at a time on its best
// sensor. A placed look is never moved by a later task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "scheduling/feasibility.hpp"

namespace nv {

inline constexpr std::uint64_t HARD_BAND_NODE_LIMIT = 100'000;
// From this many sensors the constraint-programming search keeps a slot table.
inline constexpr std::size_t FEASIBILITY_TABLE_SENSORS = 8;
// The work the exact hard-band search may do besides its nodes, in units of one table cell
// looked at; a slot search counts HARD_BAND_SLOT_SEARCH_WORK units. The budget grows with the
// band's table, HARD_BAND_WORK_FLOOR plus HARD_BAND_WORK_PER_CELL per (feasible hard task,
// sensor) cell, up to HARD_BAND_WORK_LIMIT: room for a few complete descents of the band (each
// refreshes a column per placement), under a second for a small band and some seconds for thousands of
// tasks. Past it the search stops as at its node limit and the band is placed in urgency order.
// A band whose table would pass HARD_BAND_TABLE_CELLS, or with more tasks than nodes, goes to
// that placement at once.
inline constexpr std::uint64_t HARD_BAND_WORK_FLOOR = 10'000'000;
inline constexpr std::uint64_t HARD_BAND_WORK_PER_CELL = 500;
inline constexpr std::uint64_t HARD_BAND_WORK_LIMIT = 1'000'000'000;
inline constexpr std::uint64_t HARD_BAND_SLOT_SEARCH_WORK = 16;

// The work budget of the exact search over `tasks` feasible hard tasks and `sensors` sensors.
std::uint64_t hard_band_work_limit(std::uint64_t tasks, std::uint64_t sensors);
// The most (task, sensor) cells the search's table may hold, some hundred megabytes.
inline constexpr std::uint64_t HARD_BAND_TABLE_CELLS = 1 << 20;

// The schedule with, for each committed look and each unscheduled entry, the position of its
// task in the expanded-task list: later stages match looks to tasks by position, never by a key
// two tasks may share.
struct GreedyResult {
  SensorSchedule schedule;
  std::vector<std::size_t> look_tasks;
  std::vector<std::size_t> unscheduled_tasks;
  // The work budget of the exact hard-band search when it stopped at its budget and the band was
  // placed in urgency order.
  std::optional<std::uint64_t> hard_band_cut_short;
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
