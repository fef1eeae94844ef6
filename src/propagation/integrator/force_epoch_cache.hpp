// Per-epoch force quantities that do not depend on the satellite (the TEME-to-Earth-fixed
// rotation and the tabulated Sun and Moon positions) on a uniform grid over a window, shared
// read-only by every integrator that visits those epochs. The integrator only carries and hands
// on the record; the force model that fills and reads it sits above.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "time/modified_julian_date.hpp"

namespace nv {

class ForceEpochCache {
 public:
  ForceEpochCache(const ModifiedJulianDate& start, std::int64_t step_nanoseconds,
                  std::vector<std::optional<Eigen::Matrix3d>> rotations,
                  std::vector<std::optional<Eigen::Vector3d>> sun, std::vector<std::optional<Eigen::Vector3d>> moon)
      : start_(start),
        step_nanoseconds_(step_nanoseconds),
        rotations_(std::move(rotations)),
        sun_(std::move(sun)),
        moon_(std::move(moon)) {}

  const ModifiedJulianDate& start() const { return start_; }
  std::int64_t step_nanoseconds() const { return step_nanoseconds_; }
  std::size_t size() const { return rotations_.size(); }

  // The sample index of an epoch on the grid, else nothing. The time system counts: the grid's
  // samples are instants of the start's system, and an epoch with the same counts in another
  // system is a different instant (TT and UTC differ by over a minute).
  std::optional<std::size_t> index_of(const ModifiedJulianDate& epoch) const;

  const std::optional<Eigen::Matrix3d>& rotation(std::size_t k) const { return rotations_[k]; }
  const std::optional<Eigen::Vector3d>& sun(std::size_t k) const { return sun_[k]; }
  const std::optional<Eigen::Vector3d>& moon(std::size_t k) const { return moon_[k]; }

 private:
  ModifiedJulianDate start_;
  std::int64_t step_nanoseconds_;
  std::vector<std::optional<Eigen::Matrix3d>> rotations_;
  std::vector<std::optional<Eigen::Vector3d>> sun_;
  std::vector<std::optional<Eigen::Vector3d>> moon_;
};

// nint(step · 10⁹), halves away from zero, saturating.
std::int64_t rounded_step_nanoseconds(double step_seconds);

}  // namespace nv
