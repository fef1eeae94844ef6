// The repairs of the regime cascade's committed tracks: cut where one object's motion does not
// join two stretches, chained where it does and given the detections their motion passes
// through, then trimmed of outliers, searched for interleaved objects and split at time gaps.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <vector>

#include <Eigen/Core>

#include "core/error.hpp"
#include "estimation/tracklets/great_circle_fit.hpp"
#include "estimation/tracklets/regime_cascade.hpp"

namespace nv::detail::cascade {

// Whether detection `m` is an outlier against the members of a piece before it.
using OutlierTest = std::function<bool(const std::vector<std::size_t>& piece, std::size_t m)>;

// The outlier trimming of one member list (time order): each member from the third on is judged
// against the piece before it; an outlier whose next member is not one is dropped alone, two in a
// row close the piece and start a new one with them. Lists of fewer than three pass whole.
std::vector<std::vector<std::size_t>> trim_outliers(const std::vector<std::size_t>& members,
                                                    const OutlierTest& outlier);

// The segments made of the tracker's committed member lists and the detections it left `loose`.
// Fails only when a stop is requested. `visited`, when given, gains the detections the chains'
// searches for loose detections looked at.
std::expected<std::vector<std::vector<std::size_t>>, Error> repair_tracks(
    const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
    const std::vector<std::vector<std::size_t>>& committed, const std::vector<std::size_t>& loose,
    const RegimeCascadeParameters& parameters, std::size_t* visited = nullptr);

}  // namespace nv::detail::cascade
