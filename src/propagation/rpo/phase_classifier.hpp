// Rendezvous or proximity operations: inside a range boundary, a stay shorter than a threshold
// (a fraction of the target's period) is a pass, a longer one is proximity operations. The
// boundary crossings are refined like every window edge, so a stay's dwell belongs to the
// trajectory, not to the scan step.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/copy_with.hpp"
#include "core/error.hpp"
#include "elements/ephemeris.hpp"
#include "propagation/rpo/relative_trajectory.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

inline constexpr double DEFAULT_DWELL_RATIO = 0.5;

struct RPOStay {
  ModifiedJulianDate start_epoch;
  ModifiedJulianDate end_epoch;
  bool is_proximity_operations = false;

  TimeSpan dwell() const { return end_epoch - start_epoch; }
  std::string repr() const;
  friend bool operator==(const RPOStay&, const RPOStay&) = default;
};

struct RPOPhaseClassifier {
  double range_boundary;  // km
  double target_period;   // s
  double dwell_ratio = DEFAULT_DWELL_RATIO;

  // dwell_ratio × target_period; the zero span for a NaN product.
  TimeSpan dwell_threshold() const { return TimeSpan::from_seconds(dwell_ratio * target_period); }
  RPOPhaseClassifier with_dwell_ratio(double ratio) const {
    return copy_with(*this, &RPOPhaseClassifier::dwell_ratio, ratio);
  }
  // The stays inside the boundary, ascending; the chief is never consulted (no lighting gate).
  std::expected<std::vector<RPOStay>, Error> classify(const RelativeTrajectory& trajectory, const Ephemeris& chief,
                                                      double step) const;
  std::string repr() const;
};

}  // namespace nv
