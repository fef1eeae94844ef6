// Mission-effect requests and how they become scheduling demand: the request record with its
// validation, the position-error samples of a target's covariance over the horizon, the custody
// revisit cadence derived from them, and the lowering of one effect (or a whole list) into the
// recipe-level task request every run works on.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "scheduling/sensor_task.hpp"

namespace nv {

// Position 1-sigma [km] of a target's covariance at start + k/7 of the horizon, k = 0..7; absent
// where it cannot be computed.
inline constexpr std::size_t POSITION_ERROR_SAMPLE_COUNT = 8;
using PositionErrorSamples = std::array<std::optional<double>, POSITION_ERROR_SAMPLE_COUNT>;
// Target satellite id -> its samples over the run's horizon.
using PositionErrorSampleTable = std::unordered_map<std::string, PositionErrorSamples>;

// The longest dwell of a Characterization lowering and the most dwells of one.
inline constexpr double CHARACTERIZATION_CHUNK_SECONDS = 300.0;
inline constexpr std::uint64_t MAX_CHARACTERIZATION_CHUNKS = 100'000;
// The shortest custody revisit interval.
inline constexpr double CUSTODY_REVISIT_FLOOR_SECONDS = 60.0;

struct SDAEffectRequest {
  SharedSatellite satellite;
  std::uint32_t priority = 1;
  SDAMissionEffect effect = SDAMissionEffect::identification();
  double mission_value = 1.0;
};

// The first failing check, in the order mission value, priority, goal.
std::expected<void, Error> validate_effect_request(const SDAEffectRequest& request);

// The horizon length in seconds (start converted into end's time system); fails with the epoch
// subtraction's text.
std::expected<double, Error> horizon_seconds(const ModifiedJulianDate& start, const ModifiedJulianDate& end);

std::optional<double> position_sigma_at(const Satellite& target, const ModifiedJulianDate& epoch);
PositionErrorSamples position_error_samples(const Satellite& target, const ModifiedJulianDate& start,
                                            const ModifiedJulianDate& end);
// The revisit interval that keeps the position error of `target` under `max_position_error`,
// also against an along-track escape of `maneuver_delta_v_bound`; floored at 60 s.
std::optional<TimeSpan> custody_revisit_interval(const PositionErrorSamples& samples, const Satellite& target,
                                                 double horizon_seconds, double max_position_error,
                                                 double maneuver_delta_v_bound);

// Dwell chunks of a Characterization arc (none for an arc of 0 s or less).
std::uint64_t characterization_chunk_count(const TimeSpan& required_arc);

// The lowered request of one effect; `samples` are the target's for a Custody effect (computed
// when absent). Never validates.
std::expected<SensorTaskRequest, Error> deconstruct_effect_request(const SDAEffectRequest& request,
                                                                   const ModifiedJulianDate& start,
                                                                   const ModifiedJulianDate& end,
                                                                   const PositionErrorSamples* samples = nullptr);

struct LoweredEffects {
  std::vector<SensorTaskRequest> requests;
  PositionErrorSampleTable samples;
};

// One lowered request per effect, in order, and the samples of every distinct Custody target
// (computed once per id). Refuses (ValueError), before building any request, a list whose lowered
// demand (cadence occurrences and Characterization dwells) would pass the run's budget.
std::expected<LoweredEffects, Error> expand_effect_requests(std::span<const SDAEffectRequest> effects,
                                                            const ModifiedJulianDate& start,
                                                            const ModifiedJulianDate& end);

}  // namespace nv
