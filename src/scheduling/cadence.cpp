/*
 * Turns requests with revisiting task types into a flat list of single-occurrence requests. The
 * expansion measures the horizon, counts the whole result with the same occurrence formula that
 * later builds it, refuses an oversized total, and only then allocates. Occurrence times are
 * offsets from the horizon start, converted to whole nanoseconds. The counting loop and the
 * building loop have to apply the same rules, or the refusal would judge a different list from the
 * one built.
 */
#include "scheduling/cadence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "parallel/cancel.hpp"

namespace nv {

CadenceCount cadence_occurrence_count(double horizon_seconds, double revisit_seconds) {
  // Written negated so that a NaN horizon also takes this exit, with the default count of one.
  if (!(horizon_seconds > 0.0)) return {};
  const double q = std::floor(horizon_seconds / revisit_seconds);
  // Counts the multiples of the revisit, from zero, that lie strictly before the horizon's end.
  // For a revisit of 21600 s, a horizon of 86400 s gives 4, since the fifth would start exactly at
  // the end, while 90000 s gives 5.
  double unclamped = revisit_seconds * q < horizon_seconds ? q + 1.0 : q;
  const bool truncated = unclamped > static_cast<double>(MAX_CADENCE_OCCURRENCES);
  unclamped = std::clamp(unclamped, 1.0, static_cast<double>(MAX_CADENCE_OCCURRENCES));
  return CadenceCount{static_cast<std::uint64_t>(unclamped), truncated};
}

ModifiedJulianDate epoch_after_seconds(const ModifiedJulianDate& start, double seconds) {
  const double nanoseconds = std::round(seconds * 1e9);
  std::int64_t n;
  // The bounds lie just inside the 64-bit range, because casting a double outside it is undefined.
  // A NaN fails this comparison too and saturates upwards.
  if (!(nanoseconds < 9.2e18))
    n = std::numeric_limits<std::int64_t>::max();
  else if (!(nanoseconds > -9.2e18))
    n = std::numeric_limits<std::int64_t>::min();
  else
    n = static_cast<std::int64_t>(nanoseconds);
  std::int64_t days = n / NANOSECONDS_PER_DAY;
  std::int64_t rest = n % NANOSECONDS_PER_DAY;
  // Division truncates towards zero, so a negative offset is renormalised to keep the nanosecond
  // part non-negative: -1 ns becomes day -1 plus a day less one nanosecond.
  if (rest < 0) {
    rest += NANOSECONDS_PER_DAY;
    --days;
  }
  return start.add_span(TimeSpan{days, rest});
}

std::optional<Error> lowered_budget_refusal(std::uint64_t total) {
  if (total <= MAX_LOWERED_REQUESTS) return std::nullopt;
  return Error::invalid_argument(
      fmt::format("cadence expansion would lower the requests into {} scheduling requests, over the limit of {}; "
                  "lengthen the revisit intervals, shorten the horizon or split the requests",
                  total, MAX_LOWERED_REQUESTS));
}

std::expected<std::vector<SensorTaskRequest>, Error> expand_cadence(std::span<const SensorTaskRequest> requests,
                                                                    const ModifiedJulianDate& start,
                                                                    const ModifiedJulianDate& end,
                                                                    std::uint32_t hard_band_cutoff) {
  const auto horizon = end.difference(start);
  if (!horizon) return std::unexpected(Error::invalid_argument(EpochSubtractionError(horizon.error()).what()));
  const double d = horizon->in_seconds();
  // Counted before anything is built.
  std::uint64_t total = 0;
  for (const SensorTaskRequest& request : requests) {
    const bool cadenced = std::any_of(request.task_types.begin(), request.task_types.end(), is_cadenced);
    if (!cadenced) {
      total += 1;
      continue;
    }
    for (const SensorTaskType& type : request.task_types)
      total += is_cadenced(type) ? cadence_occurrence_count(d, span_seconds(*type.revisit_interval())).count : 1;
  }
  if (auto refusal = lowered_budget_refusal(total)) return std::unexpected(std::move(*refusal));

  // One step past the hard band, held at the maximum so that the addition cannot wrap round to
  // zero, the opposite end of the scale.
  const std::uint32_t later_priority =
      hard_band_cutoff == std::numeric_limits<std::uint32_t>::max() ? hard_band_cutoff : hard_band_cutoff + 1;
  std::vector<SensorTaskRequest> lowered;
  lowered.reserve(total);
  for (std::uint32_t i = 0; i < requests.size(); ++i) {
    const SensorTaskRequest& request = requests[i];
    const bool cadenced = std::any_of(request.task_types.begin(), request.task_types.end(), is_cadenced);
    // A request without cadence stays whole with all its task types; one cadenced type is enough
    // to split a request into one entry per type.
    if (!cadenced) {
      SensorTaskRequest copy = request.clone();
      copy.source_request_index = i;
      lowered.push_back(std::move(copy));
      continue;
    }
    for (const SensorTaskType& type : request.task_types) {
      SensorTaskRequest split;
      split.satellite = request.satellite;
      split.priority = request.priority;
      split.task_types = {type};
      split.allowed_sensors = request.allowed_sensors;
      split.effect_weight = request.effect_weight;
      split.mission_effect = request.mission_effect;
      split.source_request_index = i;
      if (!is_cadenced(type)) {
        lowered.push_back(std::move(split));
        continue;
      }
      const double revisit = span_seconds(*type.revisit_interval());
      const CadenceCount count = cadence_occurrence_count(d, revisit);
      for (std::uint64_t k = 0; k < count.count; ++k) {
        if (parallel::stop_requested_at(lowered.size())) return std::unexpected(Error::failure("interrupted"));
        SensorTaskRequest occurrence = split;
        occurrence.occurrence_index = static_cast<std::uint32_t>(k);
        occurrence.cadence_truncated = count.truncated;
        // The first occurrence keeps the request's own priority and gets no earliest start. Later
        // ones take the larger number: with a cutoff of 5, priority 2 becomes 6, while 9 stays 9.
        if (k > 0) {
          occurrence.earliest_start = epoch_after_seconds(start, static_cast<double>(k) * revisit);
          occurrence.priority = std::max(request.priority, later_priority);
        }
        lowered.push_back(std::move(occurrence));
      }
    }
  }
  return lowered;
}

}  // namespace nv
