// `norvane.propagation.Maneuver`, `ManeuverResult`, `TrialBurn` and `TrialFlight`: the records
// burn planners exchange with a satellite's maneuver execution and trial flights.
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/propagation/classes.hpp"
#include "bindings/time/classes.hpp"

// The fields are read-only, so changing a burn means building a new Maneuver. No equality is
// registered, hence two maneuvers made from the same arguments are unequal and count as two
// entries in a set. The length of the direction does not scale the burn: direction (0, 0, 2) with
// magnitude 0.01 is still a 0.01 km/s impulse along the third axis, because the satellite
// normalises the direction when it flies it.
NV_PY_CLASS(nv::Maneuver, "Maneuver", "propagation") {
  return Class<Maneuver>(R"(One burn for a satellite to fly: a direction, a magnitude, a frame and a centre epoch.

Nothing is validated here: the direction is stored as given and the executing satellite
normalises it; a finite burn of duration d runs from epoch - d/2 to epoch + d/2. Maneuvers
compare and hash by identity.

Attributes:
    epoch (ModifiedJulianDate): Centre epoch of the burn.
    direction (CartesianVector): Direction of the impulse in ``reference_frame``, any length.
    reference_frame (ReferenceFrame): ``RIC`` for the satellite's radial, in-track and
        cross-track axes; any other frame is read as TEME components.
    magnitude (float): Impulse magnitude [km/s].)")
      .init({"epoch", "direction", "reference_frame", "magnitude"},
            [](ModifiedJulianDate epoch, CartesianVector direction, ReferenceFrame frame, double magnitude) {
              // The braces fill the record by position, so this order must match the order in
              // which Maneuver declares its members.
              return Maneuver{epoch, direction, frame, magnitude};
            })
      .readonly_field<&Maneuver::epoch>("epoch", "Centre epoch of the burn.")
      .readonly_field<&Maneuver::direction>("direction", "Direction of the impulse, as given.")
      .readonly_field<&Maneuver::reference_frame>("reference_frame", "Frame of ``direction``.")
      .readonly_field<&Maneuver::magnitude>("magnitude", "Impulse magnitude [km/s].")
      .repr<&Maneuver::repr>();
}

// No constructor is registered, so Python code can read results but not make them, and the
// read-only fields keep a result as the execution left it. The length of burn_states tells the two
// kinds of burn apart: one state for an impulsive burn, three for a finite one, where index 1 is
// the centre. Code that takes the last entry gets the final state in both cases.
NV_PY_CLASS(nv::ManeuverResult, "ManeuverResult", "propagation") {
  return Class<ManeuverResult>(R"(What one maneuver execution produced.

Made only by ``Satellite.execute_maneuver`` and trial flights. Results compare and hash by
identity.

Attributes:
    state (CartesianState): The TEME state right after the maneuver.
    fuel_consumed (float): Propellant burnt; 0 for an impulsive burn [kg].
    duration (float): Burn duration; 0 for an impulsive burn [s].
    burn_states (list[CartesianState]): States across the maneuver, chronological: the
        post-burn state of an impulsive burn; start, centre and end of a finite one.)")
      .readonly_field<&ManeuverResult::state>("state", "The TEME state right after the maneuver.")
      .readonly_field<&ManeuverResult::fuel_consumed>("fuel_consumed", "Propellant burnt [kg].")
      .readonly_field<&ManeuverResult::duration>("duration", "Burn duration [s].")
      .readonly_field<&ManeuverResult::burn_states>("burn_states", "States across the maneuver, chronological.")
      .repr<&ManeuverResult::repr>();
}

NV_PY_CLASS(nv::TrialBurn, "TrialBurn", "propagation") {
  return Class<TrialBurn>(R"(One burn of a candidate sequence: an impulse in TEME and the thruster it flies on.

Burns compare equal when thruster, epoch (as stored) and impulse components are equal, and
hash over the same fields.

Attributes:
    thruster (str | None): The thruster's id, or None for an impulsive burn.
    epoch (ModifiedJulianDate): Centre epoch of the burn.
    delta_v (CartesianVector): The impulse, TEME components [km/s].
    magnitude (float): Length of the impulse [km/s].)")
      .staticmethod<&TrialBurn::impulsive>("impulsive", {"epoch", "delta_v"}, R"(Burn without a thruster.

Args:
    epoch (ModifiedJulianDate): Centre epoch.
    delta_v (CartesianVector): The impulse, TEME components [km/s].

Returns:
    TrialBurn: The burn.)")
      .staticmethod<&TrialBurn::finite>("finite", {"epoch", "delta_v", "thruster"}, R"(Burn on a named thruster.

The name is not checked here: a thruster the satellite does not carry fails when the burn is
flown.

Args:
    epoch (ModifiedJulianDate): Centre epoch.
    delta_v (CartesianVector): The impulse, TEME components [km/s].
    thruster (str): The thruster's id.

Returns:
    TrialBurn: The burn.)")
      .readonly_field<&TrialBurn::epoch>("epoch", "Centre epoch of the burn.")
      .readonly_field<&TrialBurn::delta_v>("delta_v", "The impulse, TEME components [km/s].")
      .getter<&TrialBurn::magnitude>("magnitude", "Length of the impulse [km/s].")
      .readonly_field<&TrialBurn::thruster>("thruster", "The thruster's id, or None for an impulsive burn.")
      .method<&TrialBurn::get_maneuver>("get_maneuver", {}, R"(The burn as a TEME maneuver.

The direction is the unit impulse and the magnitude its length; a zero impulse gives the zero
direction and magnitude 0, which a satellite refuses to fly.

Returns:
    Maneuver: The maneuver.)")
      .repr<&TrialBurn::repr>()
      .record_equality()
      .hash<&TrialBurn::hash>();
}

// burn_results and burn_durations both run parallel to the burns supplied, so one index serves all
// three lists. With three burns of which the second has zero impulse, burn_results is [result,
// None, result] and the middle duration is 0, so callers must test for None before reading an
// entry. longest_burn_duration starts from 0: durations 0, 90 and NaN give 90, and a flight
// without burns gives 0.
NV_PY_CLASS(nv::TrialFlight, "TrialFlight", "propagation") {
  return Class<TrialFlight>(R"(Where a sequence of burns flown on a copy of a satellite arrives.

Made only by ``Satellite.trial_flight``. Flights compare and hash by identity.

Attributes:
    arrival_state (CartesianState): State at the arrival epoch, in the frame asked for.
    burn_results (list[ManeuverResult | None]): One entry per burn as supplied; None for a
        burn with zero impulse, which is not flown.
    burn_durations (list[float]): Each burn's duration, 0 for a burn not flown or impulsive [s].
    fuel_consumed (float): Total propellant burnt [kg].
    longest_burn_duration (float): The largest of 0 and the burn durations, NaN ignored [s].)")
      .readonly_field<&TrialFlight::arrival_state>("arrival_state", "State at the arrival epoch.")
      .readonly_field<&TrialFlight::burn_results>("burn_results", "One result per burn as supplied, or None.")
      .readonly_field<&TrialFlight::burn_durations>("burn_durations", "Each burn's duration [s].")
      .readonly_field<&TrialFlight::fuel_consumed>("fuel_consumed", "Total propellant burnt [kg].")
      .getter<&TrialFlight::longest_burn_duration>("longest_burn_duration",
                                                   "The largest of 0 and the burn durations, NaN ignored [s].")
      .repr<&TrialFlight::repr>();
}
