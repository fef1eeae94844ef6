// The element set that carries an orbit estimate in one of the analytic theories: the estimator
// works in equinoctial elements, its callers want a two-line element set they can propagate.
#pragma once

#include <cstdint>
#include <optional>

#include "elements/tle/tle.hpp"
#include "enums/core_options.hpp"
#include "estimation/covariance/equinoctial_jacobian.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// A new element set (fresh random id, no name, element-set number 0) of `elements` at `epoch` in
// the theory `output_type`. MeanBrouwerGP takes the semi-major axis of the Brouwer mean motion
// that the classic initialisation derives from the Kozai one the estimator fitted (WGS-72);
// every other theory keeps a. Designator, revolution number and classification come from
// `template_tle` when given; the satellite number is `norad_id`, else the template's, else
// 99999. μ is EGM-96 for MeanBrouwerXP (and osculating sets) and WGS-72 otherwise. Never fails.
TLE element_set_from_equinoctial(const EquinoctialStateVector& elements, const ModifiedJulianDate& epoch,
                                 KeplerianType output_type, const TLEForceTerms& force_terms,
                                 const std::optional<TLE>& template_tle, std::optional<std::uint32_t> norad_id);

}  // namespace nv
