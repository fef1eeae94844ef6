// Tracklet formation: an unordered batch of observations (and the tracklets of an earlier call)
// becomes per-sensor tracklets, with every observation it could not place accounted for. It
// de-duplicates by observation id, screens out measurements no axis can segment, decides which
// earlier tracklets the new observations disturb, orders and buckets the observations by
// sensor, attribution, axis and time, segments the buckets (on the pool from 256 observations)
// and builds the report. Feeding batches one after another with the previous tracklets and the
// retryable orphans groups observations as one call over their union does; a tracklet that
// grows keeps the id it had.
#pragma once

#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "estimation/observation/observation.hpp"
#include "estimation/tracklets/formation_config.hpp"
#include "estimation/tracklets/tracklet.hpp"

namespace nv {

// The axis an observation is segmented along (none: unsupported, also for angles that are not
// usable directions); ordered none < Angles < Range < RangeRate.
enum class MeasurementAxis : std::uint8_t { None, Angles, Range, RangeRate };
MeasurementAxis measurement_axis(const Observation& observation);

// Every field but the id and the light-time switch equal (IEEE equality for floats, so a NaN
// never matches).
bool is_same_delivery(const Observation& a, const Observation& b);

struct DeliveryGrouping {
  std::vector<const Observation*> accepted;     // first delivery of each consistent id, first-seen order
  std::vector<const Observation*> conflicting;  // every delivery of each inconsistent id
};
// Ends early, with nothing gathered, when the caller's stop flag is raised.
DeliveryGrouping group_observations_by_first_seen_id(std::span<const Observation> observations);

// The report of one formation call. Fails only when an epoch difference across time systems
// cannot be converted (the subtraction's text), when the caller's stop flag is raised
// ("interrupted"), or on an internal consistency error.
std::expected<TrackletFormationReport, Error> form_tracklets(std::span<const Observation> observations,
                                                             std::vector<Tracklet> prior_tracklets,
                                                             const TrackletFormationConfig& config);
// The same, taking the observations over: records are moved into the tracklets rather than
// copied, and the caller's list is freed before segmentation starts, so a crowded field holds
// one copy of its records instead of two (and a stop frees one).
std::expected<TrackletFormationReport, Error> form_tracklets(std::vector<Observation>&& observations,
                                                             std::vector<Tracklet> prior_tracklets,
                                                             const TrackletFormationConfig& config);

// Pools of at least this many observations, in two buckets or more, are segmented in parallel.
inline constexpr std::size_t PARALLEL_SEGMENTATION_MINIMUM = 256;

}  // namespace nv
