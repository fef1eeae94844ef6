// Builds the shared per-epoch force cache: the Earth-fixed rotation and the tabulated Sun and
// Moon positions of every grid epoch, computed once with the force model's own routines.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include <Eigen/Core>

#include "propagation/integrator/force_epoch_cache.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// Grid from `start` to `end` (the last sample at or after `end`) every `step_seconds`, at most
// MAX_FORCE_CACHE_SAMPLES samples from `start` (work_limits.hpp); samples that cannot be computed
// are absent. More than 511 samples are built on the pool.
std::shared_ptr<const ForceEpochCache> build_force_epoch_cache(const ModifiedJulianDate& start,
                                                               const ModifiedJulianDate& end, double step_seconds);

// The step of a cache shared by satellites starting from these (position, velocity) states: the
// finest default integration step among them under `step_ceiling` (only positive finite ones
// count), else the ceiling's magnitude; never below 1 s, so the cache stays small.
double shared_force_cache_step_seconds(std::span<const std::pair<Eigen::Vector3d, Eigen::Vector3d>> states,
                                       double step_ceiling);

}  // namespace nv
