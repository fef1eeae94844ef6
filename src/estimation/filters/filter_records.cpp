/*
 * Supplies the TEME covariance type and turns an observation count, or raw escalation settings,
 * into usable ones.
 */
#include "estimation/filters/filter_records.hpp"

#include <algorithm>
#include <cmath>

namespace nv {

CovarianceType teme_covariance_type() { return *CovarianceType::inertial(ReferenceFrame::TEME); }

InnovationGateEscalation InnovationGateEscalation::for_short_arc(std::uint64_t n_observations) {
  const std::uint64_t quarter = n_observations / 4;
  InnovationGateEscalation out;
  // 100 observations give a window of 25; 10 give 2, raised to 4; 400 give 100, capped at 40.
  out.window = quarter <= MIN_USEFUL_WINDOW ? MIN_USEFUL_WINDOW : std::min(quarter, DEFAULT_WINDOW);
  return out;
}

InnovationGateEscalation InnovationGateEscalation::clamped() const {
  InnovationGateEscalation out;
  out.window = std::max<std::uint64_t>(window, 1);
  out.maximum_rungs = std::max<std::uint64_t>(maximum_rungs, 1);
  // NaN fails the comparison and so takes the 0.8 branch.
  out.trigger_fraction = trigger_fraction > 0.0 ? std::min(trigger_fraction, 1.0) : 0.8;
  out.inflation_factor = std::isnan(inflation_factor) ? 1.0 : std::max(inflation_factor, 1.0);
  return out;
}

}  // namespace nv
