// Where one satellite is seen from another at an epoch: the relative state in the other's
// inertial or radial, in-track, cross-track axes, and the angles between the line of sight and
// the directions to the Earth's centre, the Sun and the Moon.
#pragma once

#include <expected>
#include <optional>

#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/topocentric_state.hpp"
#include "enums/model_options.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The state of `self` relative to `origin` at `epoch`: from both caches when both serve the
// epoch, else from private copies of both satellites (so neither caller's checkpoint moves).
// Nothing when either state has no velocity; a relative-state failure other than that is a
// StateConversion error.
std::expected<std::optional<CartesianState>, PropagationError> relative_state(const Satellite& self,
                                                                              const Satellite& origin,
                                                                              const ModifiedJulianDate& epoch,
                                                                              RelativeFrame frame);

// Line of sight from `self` to `other` against the directions to the Earth's centre and to the
// tabulated Sun and Moon (rad). Nothing when either satellite has no state at the epoch or a
// direction is degenerate; an error only when the Sun or Moon table cannot serve the epoch.
std::expected<std::optional<BoreToBodyAngles>, Error> body_angles(const Satellite& self, const Satellite& other,
                                                                  const ModifiedJulianDate& epoch);

}  // namespace nv
