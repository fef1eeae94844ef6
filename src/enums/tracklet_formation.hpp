// How raw observations are grouped into tracklets, the front end of the UCT pipeline. The
// builders store every value unchanged (also an empty or unordered rate-band list); the
// tracklet-formation configuration judges the domains when it accepts the strategy.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "enums/tagged_option.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

namespace tracklet_formation {
struct AdaptiveMotionContinuity {
  static constexpr std::string_view name = "AdaptiveMotionContinuity";
  double k_sigma_gate;  // gate on the running angular-rate prediction
  TimeSpan max_gap;     // hard maximum gap between adjacent observations
  friend bool operator==(const AdaptiveMotionContinuity&, const AdaptiveMotionContinuity&) = default;
};
struct FixedThresholds {
  static constexpr std::string_view name = "FixedThresholds";
  TimeSpan max_gap;
  double max_angular_jump;  // rad, great-circle separation of adjacent observations
  friend bool operator==(const FixedThresholds&, const FixedThresholds&) = default;
};
struct TwoPass {
  static constexpr std::string_view name = "TwoPass";
  TimeSpan coarse_gap;         // first-pass time-gap split
  double motion_k_sigma_gate;  // motion-continuity gate inside each first-pass bucket
  friend bool operator==(const TwoPass&, const TwoPass&) = default;
};
struct RegimeCascade {
  static constexpr std::string_view name = "RegimeCascade";
  std::vector<double> rate_bands;  // rad/s, apparent-rate upper bounds, one cascade pass each
  double k_sigma_gate;             // gate on the studentized prediction residual
  TimeSpan max_gap;                // longest birth-pair gap and idle time of an open track
  TimeSpan fit_window;             // rolling window of observations informing the motion fit
  friend bool operator==(const RegimeCascade&, const RegimeCascade&) = default;
};
}  // namespace tracklet_formation

class TrackletFormation
    : public TaggedOption<tracklet_formation::AdaptiveMotionContinuity, tracklet_formation::FixedThresholds,
                          tracklet_formation::TwoPass, tracklet_formation::RegimeCascade> {
 public:
  using AdaptiveMotionContinuity = tracklet_formation::AdaptiveMotionContinuity;
  using FixedThresholds = tracklet_formation::FixedThresholds;
  using TwoPass = tracklet_formation::TwoPass;
  using RegimeCascade = tracklet_formation::RegimeCascade;

  static constexpr double DEFAULT_K_SIGMA_GATE = 3.0;
  static constexpr double DEFAULT_MAX_GAP_SECONDS = 300.0;
  static constexpr double DEFAULT_CASCADE_K_SIGMA_GATE = 5.0;
  static constexpr double DEFAULT_CASCADE_MAX_GAP_SECONDS = 300.0;
  static constexpr double DEFAULT_CASCADE_FIT_WINDOW_SECONDS = 120.0;
  // 40, 400, 4000 and 8000 arcseconds per second, in rad/s.
  static const std::array<double, 4> DEFAULT_RATE_BANDS;

  static TrackletFormation adaptive_motion_continuity(double k_sigma_gate, TimeSpan max_gap) {
    return TrackletFormation(AdaptiveMotionContinuity{k_sigma_gate, max_gap});
  }
  static TrackletFormation fixed_thresholds(TimeSpan max_gap, double max_angular_jump) {
    return TrackletFormation(FixedThresholds{max_gap, max_angular_jump});
  }
  static TrackletFormation two_pass(TimeSpan coarse_gap, double motion_k_sigma_gate = DEFAULT_K_SIGMA_GATE) {
    return TrackletFormation(TwoPass{coarse_gap, motion_k_sigma_gate});
  }
  static TrackletFormation regime_cascade(std::vector<double> rate_bands, double k_sigma_gate, TimeSpan max_gap,
                                          TimeSpan fit_window) {
    return TrackletFormation(RegimeCascade{std::move(rate_bands), k_sigma_gate, max_gap, fit_window});
  }
  // The cascade with every default (the four rate bands, gate 5, 300 s gap, 120 s window).
  static TrackletFormation default_regime_cascade();
  // The balanced default: AdaptiveMotionContinuity with gate 3 and a 300 s gap.
  static TrackletFormation default_strategy();

 private:
  using TaggedOption::TaggedOption;
};

}  // namespace nv
