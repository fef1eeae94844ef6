// A time-ordered table of states of one object (its knots), with the metadata lookups use:
// the uniform-grid description, the radius bounds and, for body vector tables, a time line
// that runs continuously through leap seconds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "elements/cartesian_state.hpp"
#include "elements/ephemeris_error.hpp"
#include "frames/state_pair.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct UniformGrid {
  ModifiedJulianDate start_epoch;
  std::optional<double> step_seconds;
  bool is_uniform = true;
};

// Continuous seconds: UTC seconds after the anchor plus the change of TAI-UTC since the
// anchor, so they run through leap seconds without a jump.
struct ContinuousTimeline {
  ModifiedJulianDate anchor_utc;
  // (threshold_seconds, offset_seconds), ascending: from the threshold (UTC seconds after the
  // anchor) on, the offset is added to UTC seconds.
  std::vector<std::pair<double, double>> leap_steps;
  std::vector<double> tags_seconds;  // one per knot
  double inverse_mean_step = 0.0;
};

class Ephemeris {
 public:
  std::string satellite_id;
  std::vector<CartesianState> states;
  std::int32_t norad_id = 99999;
  UniformGrid uniform_grid;
  std::optional<std::pair<double, double>> cached_radius_bounds;
  std::optional<ContinuousTimeline> continuous_timeline;

  // One knot, room for `capacity`; grid starting at it with no step; radius bounds at its norm.
  static Ephemeris from_states(std::string satellite_id, std::optional<std::int32_t> norad_id, CartesianState first,
                               std::size_t capacity);

  // Appends without conversion or order check; drops the radius bounds and the time line.
  void push_state(CartesianState state);
};

// (r_min, r_max) of the knot position norms: running minimum from +inf and maximum from 0,
// replaced only by a strictly smaller or larger value (a NaN norm is never selected).
std::optional<std::pair<double, double>> radius_bounds_of(const std::vector<CartesianState>& states);

// Nothing when the leap-second table cannot be loaded or is empty, a knot's UTC day precedes
// every row, or a knot's epoch cannot be converted to UTC.
std::optional<ContinuousTimeline> build_continuous_timeline(const std::vector<CartesianState>& states);

// A J2000 sample (km, km/s) as a TEME position and velocity at the epoch; the velocity also
// carries the rate of the rotation between the frames (central difference over +-3600 s).
std::expected<frames::StatePair, std::string> teme_state_from_j2000_sample(const ModifiedJulianDate& epoch,
                                                                           const Eigen::Vector3d& position,
                                                                           const Eigen::Vector3d& velocity);

}  // namespace nv
