// The frame-by-frame tracker of the regime cascade: detections sharing an epoch form a frame;
// open tracks predict to the frame with a rolling great-circle motion fit and claim at most one
// detection each under a studentized gate; new tracks are born from pairs of detections whose
// implied rate stays under the current rate band; the bands run from slow to fast, each pass
// working only on the detections earlier passes left unassigned. Tentative tracks compete for
// shared detections and are committed best-first.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include <Eigen/Core>

#include "core/error.hpp"
#include "estimation/tracklets/great_circle_fit.hpp"
#include "estimation/tracklets/regime_cascade.hpp"

namespace nv::detail::cascade {

// One pass per rate band over `live` (detections in time order); a pass works on the detections
// no earlier pass placed or set aside. Returns the member lists of the committed tracks, pass by
// pass in track-creation order, and leaves in `live` the detections no committed track holds. Fails only when a stop is
// requested. `visited`, when given, gains the detections the tracks' searches for their next members looked at, and
// `pair_visited` those the seeds' searches for a pair's second member looked at.
std::expected<std::vector<std::vector<std::size_t>>, Error> track_in_bands(
    const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
    const RegimeCascadeParameters& parameters, std::vector<std::size_t>& live, std::size_t* visited = nullptr,
    std::size_t* pair_visited = nullptr);

}  // namespace nv::detail::cascade
