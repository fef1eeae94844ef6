// The handoff from the far field to the near field: the chaser's state relative to the target at
// the end of the drift coast, and how far that is from the target as a fraction of its radius.
// The Clohessy-Wiltshire linearisation errs by about the square of that ratio, so the planner
// hands over only inside a bound on it.
#pragma once

#include <expected>
#include <string>

#include "elements/cartesian_state.hpp"
#include "propagation/targeting/targeting_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The default bound on the handoff's separation ratio.
inline constexpr double DEFAULT_HANDOFF_SEPARATION_RATIO = 0.001;

struct Handoff {
  CartesianState relative_state;  // RIC of the target, static convention, km and km/s
  ModifiedJulianDate epoch;       // the target state's epoch
  double separation_ratio;        // |ρ| / |r_target|

  // From two inertial states of one epoch and frame, both with velocities. A pair that cannot be
  // differenced reports the chaser's frame as not chief-relative; a target at the origin (or a
  // NaN position) reports the missing velocity of a degenerate state.
  static std::expected<Handoff, TargetingError> create(const CartesianState& target_state,
                                                       const CartesianState& chaser_state);

  // Inclusive; a NaN ratio or bound is outside.
  bool is_within_envelope(double maximum_ratio) const { return maximum_ratio >= separation_ratio; }

  std::string repr() const;
  // Field by field: the relative state's epoch, position, velocity, acceleration and frame, the
  // epoch and the ratio (IEEE equality, so a NaN ratio equals nothing).
  friend bool operator==(const Handoff& a, const Handoff& b);
};

}  // namespace nv
