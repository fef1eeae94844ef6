// A frame-batched multi-object tracker for one sensor's angles bucket that may interleave
// several objects. Detections sharing an epoch form a frame; open tracks predict to the frame
// with a rolling great-circle motion fit and claim at most one detection each by ascending cost
// under a studentized gate; new tracks are born from pairs of detections whose implied angular
// rate stays under the current rate band, and the bands run from slow to fast, each pass working
// only on detections earlier passes left unassigned. Tentative tracks compete for shared
// detections and are committed best-first (detail/cascade_tracker). Repairs then cut, chain and
// trim the committed tracks, separate interleaved objects and split at time gaps
// (detail/cascade_repairs); neighbouring tracks exchange detections (detail/cascade_exchange);
// and every segment returned is motion one object could make under the declared noise
// (detail/cascade_validity).
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "estimation/observation/observation.hpp"

namespace nv {

struct RegimeCascadeParameters {
  std::vector<double> rate_bands;  // rad/s, one pass each, in order
  double k_sigma_gate = 5.0;
  double max_gap_seconds = 300.0;
  double fit_window_seconds = 120.0;
  std::size_t min_obs_in_track = 2;
  double max_track_seconds = std::numeric_limits<double>::infinity();
};

// Segments of bucket-local indices, in the tracker's order; observations it drops (duplicates
// within the noise at one epoch, outliers, interleave losers) belong to no segment.
std::expected<std::vector<std::vector<std::size_t>>, Error> segment_regime_cascade(
    std::span<const Observation> bucket, const RegimeCascadeParameters& parameters);

}  // namespace nv
