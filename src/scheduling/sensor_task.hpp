// The demand side of sensor scheduling: what an operator asks for (a request on a target with a
// priority and the collection mechanics wanted), the atomic task the scheduler places, and the
// knobs of a run. Plain values; the target satellite is shared between a request, its copies
// for a run and the tasks it expands into, and only read while a run holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "enums/estimation_options.hpp"
#include "enums/planning_options.hpp"
#include "enums/sda_mission_effect.hpp"
#include "enums/sensor_task_type.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

using SharedSatellite = std::shared_ptr<const Satellite>;

// Seconds of a span: days x 86 400 (saturating in 64 bits) plus nanoseconds x 1e-9.
double span_seconds(const TimeSpan& span);

// Whether a committed look of type `look` also collects what a demand of type `demand` asks for
// on the same target (the substitution lattice Dwell over Sample over Resolve; TimeSearch and
// GridSearch stand apart). Revisit intervals are never compared.
bool task_type_covers(const SensorTaskType& look, const SensorTaskType& demand);
// The same variant with the same parameters (spans as stored pairs, separations bit for bit,
// revisit intervals included).
bool task_types_identical(const SensorTaskType& a, const SensorTaskType& b);
// A Sample or Dwell whose revisit interval is present and longer than 0 s.
bool is_cadenced(const SensorTaskType& type);

// One task type on one target: the unit the scheduler places.
struct SensorTask {
  SharedSatellite target;
  SensorTaskType task_type = SensorTaskType::sample();
  std::uint32_t priority = 1;
  double effect_weight = 1.0;
  std::optional<std::uint32_t> occurrence_index;
  std::optional<ModifiedJulianDate> earliest_start;
  std::optional<std::vector<std::string>> allowed_sensors;
  std::optional<std::uint32_t> source_request_index;
};

struct SensorTaskRequest {
  SharedSatellite satellite;
  std::uint32_t priority = 1;
  std::vector<SensorTaskType> task_types;
  std::optional<std::vector<std::string>> allowed_sensors;
  double effect_weight = 1.0;
  double absorbed_effect_weight = 0.0;
  std::optional<SensorTaskType> absorbed_task_type;
  std::optional<SDAMissionEffect> mission_effect;
  std::optional<std::uint32_t> occurrence_index;
  std::optional<std::uint32_t> source_request_index;
  std::optional<std::uint32_t> absorbed_into;
  std::optional<ModifiedJulianDate> earliest_start;
  bool cadence_truncated = false;

  // The weight stamped on every task the request expands into.
  double task_effect_weight() const { return effect_weight + absorbed_effect_weight; }
  // The demand asked for, whether or not it still expands to a task.
  std::uint32_t requested_task_type_count() const {
    return static_cast<std::uint32_t>(task_types.size()) + (absorbed_task_type ? 1u : 0u);
  }
  // One task per task type, in order, sharing the target.
  std::vector<SensorTask> expand() const;
  // A copy for a run: every field copied, the target shared.
  SensorTaskRequest clone() const { return *this; }
};

struct SensorSchedulingOptions {
  std::uint32_t hard_band_cutoff = 1;
  std::uint32_t local_search_pass_cap = 2;
  SensorSlotSelectionHeuristic slot_selection_heuristic = SensorSlotSelectionHeuristic::EarliestFeasible;
  SensorOptimizer optimizer = SensorOptimizer::Greedy;
  std::optional<SensorDowntimeStrategy> downtime_strategy;
  TimeSpan minimum_revisit_gap{0, 3'600'000'000'000};
  std::uint32_t effect_weighted_chains = 1;
};

// "{name} must be a finite value, got {value}" for a weight setter.
std::string finite_value_message(const char* name, double value);

}  // namespace nv
