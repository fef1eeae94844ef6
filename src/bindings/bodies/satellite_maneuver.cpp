// `Satellite.execute_maneuver` and `Satellite.trial_flight`.
#include "bindings/bodies/classes.hpp"
#include "bindings/bodies/satellite_members.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/propagation/classes.hpp"
#include "bindings/time/classes.hpp"
#include "bodies/satellite/maneuver.hpp"

namespace nv::py {

// Adds the two burn-flying members to the Python satellite class, both as thin lambdas over the
// C++ functions of the same names. execute_maneuver takes the satellite by mutable reference, so a
// successful burn changes the object the Python caller holds. trial_flight takes it as const and
// flies the burns on a clone, so only the returned report carries the outcome. The class passed in
// is extended in place and returned, so further members can be chained onto it.
Class<Satellite>& add_satellite_maneuver_members(Class<Satellite>& c) {
  // The names in each braces list pair by position with the lambda's parameters after the
  // satellite itself, so reordering one list means reordering the other.
  return c
      .method(
          "execute_maneuver", {"maneuver", arg("thruster", none)},
          [](Satellite& s, Maneuver maneuver, std::optional<std::string> thruster) {
            // An omitted thruster or None arrives as an empty optional and selects the impulsive
            // burn; a string selects the finite burn on that thruster. The lambda passes the
            // optional on untouched, so an unknown id is dealt with by the called function.
            return execute_maneuver(s, maneuver, thruster, false);
          },
          R"(Fly one maneuver on this satellite.

Without a thruster the burn is impulsive: the velocity jumps by the full impulse at the
maneuver epoch and no propellant is tracked. With one, the burn lasts as long as the rocket
equation needs at the current mass (dry mass plus every tank, or ``mass`` without tanks),
centred on the maneuver epoch; the orbit is integrated through the thrust arc and the
propellant leaves the tanks in the thruster's connection shares. Only the connected tanks pay:
each must hold its share of the propellant (a connection to a tank this satellite does not
carry holds none), and the result reports what left them. An RIC direction is turned
with this satellite's radial, in-track and cross-track axes; any other frame is read as TEME
components. On success the post-burn state becomes the satellite's only source (element set,
propagators, ephemeris cache and checkpoint are dropped); on failure its sources, tanks and
mass are unchanged.

Args:
    maneuver (Maneuver): The burn.
    thruster (str | None): The id of the thruster to fly on; None for an impulsive burn.

Returns:
    ManeuverResult: The post-burn TEME state, the burn states, the propellant and duration.

Raises:
    ValueError: when the magnitude is not positive, finite and at most 100 km/s or the
        direction has no unit vector, the thruster is missing, its connection shares do not sum
        to 1 or one lies outside [0, 1], the connected tanks do not hold the propellant, or the
        state query or integration fails, with the error's message.)",
          interruptible_call)
      .method(
          "trial_flight", {"burns", "arrival_epoch", "target_frame"},
          [](const Satellite& s, std::vector<TrialBurn> burns, ModifiedJulianDate arrival_epoch,
             ReferenceFrame target_frame) {
            // The clone must come before the flight, because flying a burn replaces the
            // satellite's sources and drains its tanks. Working on s directly would leave those
            // changes behind even if a later burn failed.
            Satellite copy = s.clone();
            return trial_flight(copy, burns, arrival_epoch, target_frame, false);
          },
          R"(Fly a sequence of burns on a copy of this satellite and report where it arrives.

The burns are flown in epoch order (equal epochs keep their order) as ``execute_maneuver``
flies them, each on its thruster or impulsively; a burn with zero impulse is not flown. The
copy shares the ephemeris cache by reference; this satellite never changes, also on failure.

Args:
    burns (Sequence[TrialBurn]): The burns, in any order.
    arrival_epoch (ModifiedJulianDate): Epoch of the arrival state; burns after it are still
        flown and the arrival state is propagated back.
    target_frame (ReferenceFrame): Frame of the arrival state.

Returns:
    TrialFlight: The arrival state and, aligned with ``burns``, each burn's result.

Raises:
    ValueError: at the first burn that fails, or when the arrival state cannot be computed,
        with the error's message.)",
          interruptible_call);
}

}  // namespace nv::py
