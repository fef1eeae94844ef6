// The exchange between neighbouring tracks at the end of the regime cascade: the tracks of a
// group of objects moving together are judged together, and detections move between them (or
// out, or into new tracks) while that lowers the group's summed cost.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "estimation/tracklets/great_circle_fit.hpp"

namespace nv::detail::cascade {

// `tracks` holds the member lists to improve in place; `free` lists the detections no track holds
// that may still join one (not duplicates); one left out weighs the square of the claim gate in
// the sum, so a track takes one that its motion puts within the gate. No track grows longer than
// `max_track_seconds` or shorter than `min_members`. False when a stop was requested.
bool exchange_between_neighbours(const MotionFitSamples& samples, std::vector<std::vector<std::size_t>>& tracks,
                                 std::span<const std::size_t> free, double max_track_seconds, std::size_t min_members,
                                 double k_sigma_gate);

}  // namespace nv::detail::cascade
