// The chief's truth states at the fixed epochs of one targeting session (every burn and the
// arrival), propagated once, forward, before the session starts; every later question is an
// exact lookup, so the corrector never re-propagates the chief per iteration.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "bodies/satellite/satellite.hpp"
#include "elements/cartesian_state.hpp"
#include "frames/cartesian_vector.hpp"
#include "propagation/targeting/targeting_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

class ChiefArc {
 public:
  // Sorts and de-duplicates the epochs (as stored: one instant written in two time systems stays
  // two epochs), then walks a clone of the chief forward through them, each leg warm-started
  // from the last; the caller's satellite is never touched. Stops between epochs when the caller
  // asks to stop (nv::parallel::stop_requested).
  static std::expected<ChiefArc, TargetingError> build(const Satellite& chief, std::vector<ModifiedJulianDate> epochs);

  const std::vector<ModifiedJulianDate>& epochs() const { return epochs_; }
  std::uint64_t propagation_count() const { return propagation_count_; }
  // The TEME state at a held epoch (equal days, nanoseconds and time system), else nothing.
  std::optional<CartesianState> state_at(const ModifiedJulianDate& epoch) const;
  // A RIC vector turned into TEME components with the chief's triad at a held epoch.
  std::optional<CartesianVector> to_inertial(const ModifiedJulianDate& epoch, const CartesianVector& ric) const;
  // "ChiefArc(epochs=3, propagation_count=3)"
  std::string repr() const;

 private:
  std::optional<std::size_t> find(const ModifiedJulianDate& epoch) const;

  std::vector<ModifiedJulianDate> epochs_;
  std::vector<CartesianState> states_;
  std::vector<Eigen::Matrix3d> triads_;  // rows: radial, in-track, cross-track unit vectors
  std::uint64_t propagation_count_ = 0;
};

}  // namespace nv
