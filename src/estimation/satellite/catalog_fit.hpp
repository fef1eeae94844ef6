// One best element set for a whole TLE catalogue: every entry's own epoch state becomes one
// synthetic geocentric observation, and a batch least-squares fit started from the entry under
// the first key runs through all of them.
#pragma once

#include <expected>
#include <optional>

#include "catalogs/tle_catalog.hpp"
#include "core/error.hpp"
#include "elements/tle/tle.hpp"

namespace nv {

// The observations are made in key order, so the result does not depend on the order the
// catalogue's map happens to hold its entries in. `srp_coefficient` and `drag_coefficient`, when
// either is given, override the a-priori set's agom (else its own, else 0) and B* (else its
// own), stored as given. Fails with "catalog is empty", a state's propagation text, the
// synthetic observation's, the solver's, or "BLS did not produce a fitted TLE".
std::expected<TLE, Error> fit_best_tle(const TLECatalog& catalog, std::optional<double> srp_coefficient,
                                       std::optional<double> drag_coefficient);

}  // namespace nv
