// Cadence expansion: a request whose task types revisit is split into one request per task type
// and one per revisit occurrence over the horizon, every later occurrence soft and anchored at
// its revisit epoch.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "scheduling/sensor_task.hpp"

namespace nv {

// Occurrences of one cadenced task type.
inline constexpr std::uint64_t MAX_CADENCE_OCCURRENCES = 100'000;
// Lowered requests of one run over all requests: each holds a satellite handle and becomes at
// least one task, so a run of 10^4 requests revisiting every minute for a day is refused before
// it is built instead of filling the memory.
inline constexpr std::uint64_t MAX_LOWERED_REQUESTS = 10'000'000;

// Occurrences of a revisit of `revisit_seconds` over a horizon of `horizon_seconds`, clamped to
// [1, MAX_CADENCE_OCCURRENCES], and whether the clamp cut it.
struct CadenceCount {
  std::uint64_t count = 1;
  bool truncated = false;
};
CadenceCount cadence_occurrence_count(double horizon_seconds, double revisit_seconds);
// `start` plus `seconds` rounded to whole nanoseconds (half away from zero), saturating.
ModifiedJulianDate epoch_after_seconds(const ModifiedJulianDate& start, double seconds);
// The refusal of a run whose lowered demand counts `total` entries, or none within the budget.
std::optional<Error> lowered_budget_refusal(std::uint64_t total);

// The lowered list, request by request, with `source_request_index` stamped on each. Fails
// (ValueError) when the lowered list would pass MAX_LOWERED_REQUESTS, or when the horizon's
// length cannot be measured across its time systems.
std::expected<std::vector<SensorTaskRequest>, Error> expand_cadence(std::span<const SensorTaskRequest> requests,
                                                                    const ModifiedJulianDate& start,
                                                                    const ModifiedJulianDate& end,
                                                                    std::uint32_t hard_band_cutoff);

}  // namespace nv
