/*
 * Supplies the default tracklet-formation strategies by passing the header's default constants
 * through the ordinary builders, with seconds converted to TimeSpan on the way.
 */
#include "enums/tracklet_formation.hpp"

#include "core/constants.hpp"

namespace nv {

namespace {
using constants::ARCSECONDS_TO_RADIANS;
}  // namespace

const std::array<double, 4> TrackletFormation::DEFAULT_RATE_BANDS = {
    40.0 * ARCSECONDS_TO_RADIANS, 400.0 * ARCSECONDS_TO_RADIANS, 4000.0 * ARCSECONDS_TO_RADIANS,
    8000.0 * ARCSECONDS_TO_RADIANS};

TrackletFormation TrackletFormation::default_regime_cascade() {
  // The fixed array is copied into a vector because RegimeCascade owns its band list; the first
  // band, 40 arcseconds per second, is about 1.94e-4 rad/s.
  return regime_cascade(std::vector<double>(DEFAULT_RATE_BANDS.begin(), DEFAULT_RATE_BANDS.end()),
                        DEFAULT_CASCADE_K_SIGMA_GATE, TimeSpan::from_seconds(DEFAULT_CASCADE_MAX_GAP_SECONDS),
                        TimeSpan::from_seconds(DEFAULT_CASCADE_FIT_WINDOW_SECONDS));
}

TrackletFormation TrackletFormation::default_strategy() {
  return adaptive_motion_continuity(DEFAULT_K_SIGMA_GATE, TimeSpan::from_seconds(DEFAULT_MAX_GAP_SECONDS));
}

}  // namespace nv
