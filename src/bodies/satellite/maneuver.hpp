// A satellite flying burns: one maneuver in place (impulsive, or finite on a named thruster
// with its propellant drawn from the connected tanks), and a sequence of candidate burns flown
// chronologically on the satellite it is given. Burn planners call these natively; a caller
// that must keep its satellite passes a copy to `trial_flight`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "propagation/targeting/maneuver.hpp"

namespace nv {

// Flies `maneuver` on `satellite`. Without a thruster the velocity jumps by the full impulse at
// the maneuver epoch; with one, the burn lasts as long as the rocket equation needs at the
// current mass, centred on the epoch, integrated through the thrust arc, and its propellant
// leaves the connected tanks. On success the post-burn state becomes the satellite's only
// source; on failure its sources, tanks and mass are as they were (state queries on the way may
// have advanced the checkpoint). `skip_burn_states` leaves `burn_states` empty and skips the
// integration to the burn centre.
std::expected<ManeuverResult, PropagationError> execute_maneuver(Satellite& satellite, const Maneuver& maneuver,
                                                                 const std::optional<std::string>& thruster,
                                                                 bool skip_burn_states);

// Flies the burns in epoch order (ties keep their given order), skipping zero impulses, then
// takes the state at `arrival_epoch` in `target_frame`. The first failing burn ends the flight.
// Results are aligned with the burns as supplied.
std::expected<TrialFlight, PropagationError> trial_flight(Satellite& satellite, const std::vector<TrialBurn>& burns,
                                                          const ModifiedJulianDate& arrival_epoch,
                                                          ReferenceFrame target_frame, bool skip_burn_states);

// Makes `state` the satellite's one source: the Cartesian state replaced, the element set, its
// propagators, the shared cache and the checkpoint dropped, and the integrator's working memory
// cleared, so every later query integrates from `state`.
void adopt_post_burn_state(Satellite& satellite, CartesianState state);

}  // namespace nv
