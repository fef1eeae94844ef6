// One satellite state at one epoch seen four ways (osculating Cartesian and Keplerian, a mean
// element set for the classic theory and one for the extended theory) with the satellite's drag
// and radiation-pressure coefficients. A read-only snapshot: nothing in it refers back to the
// satellite it came from.
#pragma once

#include "core/reference_frame.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/keplerian_state.hpp"
#include "elements/tle/tle.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct AdvancedStateBundle {
  ModifiedJulianDate epoch;
  // The frame of `cartesian_state` and `osculating_keplerian`; the element sets are always TEME.
  ReferenceFrame reference_frame = ReferenceFrame::TEME;
  CartesianState cartesian_state;
  KeplerianState osculating_keplerian;
  TLE mean_kozai_gp;    // its B* and mean-motion derivatives in its force terms
  TLE mean_brouwer_xp;  // its ballistic term and agom in its force terms
  // Copied as the satellite stores them: a dimensionless coefficient or an element set's drag
  // term, depending on how the satellite was built. The element sets' force terms carry the
  // unambiguous values.
  double drag_coefficient = 0.0;
  double srp_coefficient = 0.0;
};

}  // namespace nv
