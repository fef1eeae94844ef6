// Segmentation of one per-sensor bucket of observations into tracklet groups: the axis (angles,
// range or range rate) is chosen from the bucket's first observation, the bucket is split under
// the configured strategy, and the strategy-independent limits (maximum duration, minimum count)
// finish every axis and strategy alike. It returns indices into the shared observation list and
// names every observation it could not place; formation builds the tracklets.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "enums/estimation_options.hpp"
#include "estimation/observation/observation.hpp"
#include "estimation/tracklets/formation_config.hpp"

namespace nv {

using Segment = std::vector<std::size_t>;

struct BucketSegmentation {
  std::vector<Segment> tracklets;  // global indices, each group in ascending epoch order
  std::vector<std::pair<std::size_t, TrackletOrphanReason>> orphans;  // ascending index
};

// The bucket [start, end) of `pool`. Fails on an internal error (an observation lacking the
// bucket's measurement) or on an epoch difference across time systems that cannot be converted.
std::expected<BucketSegmentation, Error> segment_tracklet_bucket(std::span<const Observation> pool, std::size_t start,
                                                                 std::size_t end, const TrackletFormationConfig& config,
                                                                 std::size_t min_obs_in_track);

// The greedy extension of segments along their running angular motion (local indices in
// ascending epoch order; `max_gap_seconds` may be +infinity): each segment predicts the next
// frame from a fit of its newest members, gated by `k_sigma_gate` sigma of the detection's noise
// and the prediction's own plus the bend the fit leaves out (none for a path slower than a low
// orbit shows, and across the motion no more than gravity turns it); a member within the noise
// alone goes before one only the bend admits, which is taken only when no other member of its
// frame lies in the gate, and none is taken while another free member of the gate is nearly as
// likely. A segment whose own detection fell just past its gate takes it when it is the only one
// there, before lone detections choose. A lone detection takes a second one only when the next
// frame that looks where their object would be, far enough on to test their line, confirms it,
// and, where only the line's bend admits the confirmation, the line carried back from the newer
// two holds no other detection of the first one's frame nearly as likely. A frame that looked at
// another field leaves a segment open (a survey stepping between fields), and the same detection
// delivered twice goes where it goes. `judged`, when given, gains the members that the segments'
// and their candidate lines' gates weighed.
std::expected<std::vector<Segment>, Error> split_by_motion_continuity(std::span<const Observation> bucket,
                                                                      std::span<const std::size_t> indices,
                                                                      double k_sigma_gate, double max_gap_seconds,
                                                                      std::size_t* judged = nullptr);

// The finishing step: windows of at most the maximum duration, pieces below the minimum count
// become ArcBelowMinimum orphans and observations no segment holds become Unsegmented ones.
std::expected<BucketSegmentation, Error> apply_tracklet_limits(std::span<const Observation> bucket, std::size_t start,
                                                               const std::vector<Segment>& segments,
                                                               TimeSpan max_track_duration,
                                                               std::size_t min_obs_in_track);

// Great-circle angle between two (right ascension, declination) directions, haversine form.
double haversine_angle(double ra1, double dec1, double ra2, double dec2);

}  // namespace nv
