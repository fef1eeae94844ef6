// One child object leaving a satellite: the child takes a velocity increment, the parent
// recoils so that momentum is conserved and loses the child's mass, and both fly on as
// Cartesian-state satellites from the separation epoch.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "bodies/satellite/satellite.hpp"
#include "events/close_approach/separation_event.hpp"
#include "frames/cartesian_vector.hpp"
#include "propagation/propagation_error.hpp"
#include "propagation/targeting/burn_dispersion.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// Separates a child of `child_mass` kg from `parent` in place. `child_delta_v` is the child's
// velocity relative to the parent's before the separation [km/s, TEME]. The parent's mass is
// its dry mass plus every tank when it has tanks, else its physical mass; the child must be
// lighter and have an id of its own, and the increment and the parent's recoil must be finite
// and at most MAX_MANEUVER_DELTA_V. The child is a default satellite with that id, mass and
// state. Checks come first (mass, id, increment, the parent's state) and change nothing; the
// state query may advance the parent's checkpoint.
std::expected<SeparationEvent, PropagationError> separate(Satellite& parent, const ModifiedJulianDate& epoch,
                                                          const CartesianVector& child_delta_v, std::string child_id,
                                                          double child_mass);

// `separate` after perturbing the epoch and the increment as one burn of the parent (the
// parent's id seeds the draws), so that a dispersed separation is reproduced from the same seed,
// parent id and epoch. A zero increment has no direction to perturb and is used as given.
std::expected<SeparationEvent, PropagationError> separate_with_dispersion(
    Satellite& parent, const ModifiedJulianDate& epoch, const CartesianVector& child_delta_v, std::string child_id,
    double child_mass, const std::optional<BurnDispersion>& dispersion);

}  // namespace nv
