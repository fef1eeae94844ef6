// Orbit regime of an object, classified by semi-major axis so that it is defined for an object
// without observations. Ordered LEO < MEO < GEO < HEO.
#pragma once

#include <cmath>

#include "enums/enum_traits.hpp"

namespace nv {

#define NV_ORBIT_REGIME_MEMBERS(X) X(LEO, "LEO") X(MEO, "MEO") X(GEO, "GEO") X(HEO, "HEO")
NV_DECLARE_ENUM(OrbitRegime, NV_ORBIT_REGIME_MEMBERS)

// Lower bounds [km] of MEO, GEO and HEO; each bound belongs to the higher regime.
inline constexpr double MEO_MIN_SEMI_MAJOR_AXIS = 8000.0;
inline constexpr double GEO_MIN_SEMI_MAJOR_AXIS = 35000.0;
inline constexpr double HEO_MIN_SEMI_MAJOR_AXIS = 50000.0;

// Never fails. A value that is not a positive finite number (NaN, infinities, zeros, negatives)
// is no physical orbit and shares the LEO bucket instead of splitting across both ends of the
// partition; callers that must reject such values validate before classifying.
inline OrbitRegime orbit_regime_from_semi_major_axis(double semi_major_axis) {
  double a = semi_major_axis;
  if (!(std::isfinite(a) && a > 0.0)) return OrbitRegime::LEO;
  if (a < MEO_MIN_SEMI_MAJOR_AXIS) return OrbitRegime::LEO;
  if (a < GEO_MIN_SEMI_MAJOR_AXIS) return OrbitRegime::MEO;
  if (a < HEO_MIN_SEMI_MAJOR_AXIS) return OrbitRegime::GEO;
  return OrbitRegime::HEO;
}

}  // namespace nv
