// Whether a short tracklet of a dense field is evidence of an object at all: unrelated detections
// line up by chance, and in a field of dozens a frame some chains of four pass every test of one
// object's motion, their along-track wobble within what an object speeding up or slowing down
// shows. Motion alone cannot tell them apart; how often the field's own detections would line up
// as well can.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "estimation/tracklets/great_circle_fit.hpp"

namespace nv::detail::cascade {

// `segments` without the tracklets of four or more members that the unrelated detections around
// them would be expected to form by chance: the count of chains as long, with no longer steps
// between frames, no faster, no more curved and lying no farther off their motion, that the
// detections of `live` (every detection that takes part, in time order) form at the density found
// around each member in its own frame, exceeds a small bound. The members of a tracklet dropped
// are left to no tracklet. False when a stop was requested.
bool drop_chains_of_chance(const MotionFitSamples& samples, std::span<const std::size_t> live,
                           std::vector<std::vector<std::size_t>>& segments);

}  // namespace nv::detail::cascade
