// Element sets with their epoch and gravitational parameter, and the conversion of elements to
// a Cartesian state.
#pragma once

#include <expected>
#include <string>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/equinoctial.hpp"
#include "elements/keplerian.hpp"
#include "enums/core_options.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The state of osculating elements at `epoch` in `frame` (elements_frame.hpp: ITRF and PEF take
// them as TEME's), with μ [km³/s²]; fails for a ≤ 0, e outside [0, 1) and RIC.
std::expected<CartesianState, Error> keplerian_to_cartesian(const KeplerianElements& elements,
                                                            const ModifiedJulianDate& epoch, ReferenceFrame frame,
                                                            double mu);

struct KeplerianState {
  ModifiedJulianDate epoch;
  KeplerianElements elements;
  double mu = 0.0;
  KeplerianType keplerian_type = KeplerianType::Osculating;

  // Seconds; NaN when a ≤ 0.
  double period() const;
  // NaN when a ≤ 0.
  double mean_motion_rev_per_day() const;
  // TEME state of the elements taken as osculating, whatever the type says.
  std::expected<CartesianState, Error> to_cartesian() const;
};

struct EquinoctialState {
  EquinoctialElements elements;
  double mu = 0.0;
  ModifiedJulianDate epoch;

  // Fails with "Semi-major axis must be positive" for a ≤ 0.
  std::expected<double, Error> mean_motion_rev_per_day() const;
};

}  // namespace nv
