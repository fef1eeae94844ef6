// `norvane.events.SeparationEvent`: the record a separation leaves, and its stable JSON form;
// `Satellite.separate`, which makes one.
#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/events/separation.hpp"
#include "bindings/time/classes.hpp"
#include "events/close_approach/separation.hpp"

// No constructor is registered here: Python code gets an event from separate,
// separate_with_dispersion or from_json. The ids, epoch, increment and states are read-only
// fields, while child is a getter that clones on every read. Changing a satellite obtained from it
// therefore leaves the event as it was, and two reads give two independent satellites, so keep the
// first result when edits must accumulate.
NV_PY_CLASS(nv::SeparationEvent, "SeparationEvent", "events") {
  return Class<SeparationEvent>(R"(Provenance and state transition produced by separating one child object.)")
      .readonly_field<&SeparationEvent::parent_id>("parent_id", "Identifier of the separating satellite.")
      .readonly_field<&SeparationEvent::child_id>("child_id", "Identifier of the released child.")
      .readonly_field<&SeparationEvent::epoch>("epoch", "Separation epoch.")
      .readonly_field<&SeparationEvent::delta_v>("delta_v", "Velocity given to the child [km/s].")
      .readonly_field<&SeparationEvent::delta_v_frame>("delta_v_frame", "Frame of ``delta_v``.")
      .readonly_field<&SeparationEvent::parent_state_at_separation>("parent_state_at_separation",
                                                                    "The parent's state after the separation.")
      .readonly_field<&SeparationEvent::child_state_at_separation>("child_state_at_separation",
                                                                   "The child's initial state.")
      .getter(
          "child", [](const SeparationEvent& e) { return e.child.clone(); }, "A new copy of the child satellite.")
      .method<&SeparationEvent::to_json>("to_json", {}, R"(Serializes this separation event to JSON.

Returns:
    str: One compact object of eight keys; the child is kept as its state and "child_mass".)")
      .staticmethod<&SeparationEvent::from_json>("from_json", {"payload"},
                                                 R"(Deserializes a separation event from its stable JSON representation.

The child is rebuilt as a default satellite with the child id, the child state, the persisted
mass and no drag or radiation-pressure area or coefficient.

Args:
    payload (str): The object ``to_json`` writes, or an eight-element array in its key order.

Returns:
    SeparationEvent: The event read.

Raises:
    ValueError: with the reader's description and " at line L column C".)");
}

namespace nv::py {

// Adds both separation methods to the class builder and returns the builder, so the caller can go
// on chaining. Each method takes the parent by non-const reference because the separation changes
// that satellite in place. A second call therefore starts from the reduced mass and the recoiled
// state. For a 1000 kg parent releasing 100 kg at 0.009 km/s, momentum conservation gives the
// remaining 900 kg a recoil of 100 * 0.009 / 900 = 0.001 km/s in the opposite direction.
Class<Satellite>& add_satellite_separation_members(Class<Satellite>& c) {
  // The name list must follow the lambda's parameter order, with the mass before the id. The
  // native function takes the id before the mass, so the lambda reorders the two when it forwards
  // them.
  return c
      .method(
          "separate", {"epoch", "child_delta_v", "child_mass", "child_id"},
          [](Satellite& parent, ModifiedJulianDate epoch, CartesianVector child_delta_v, double child_mass,
             std::string child_id) { return separate(parent, epoch, child_delta_v, std::move(child_id), child_mass); },
          R"(Release one child object from this satellite.

The child leaves with ``child_delta_v`` added to this satellite's velocity at ``epoch``; this
satellite recoils so that momentum is conserved and loses the child's mass: with tanks, the
dry mass goes first and any remainder comes out of every tank in proportion. Afterwards this
satellite flies from a TEME Cartesian state at the epoch (element set, propagators, ephemeris
cache and checkpoint dropped); the child is a default satellite with the given id, mass and
state, carried by the returned event.

Args:
    epoch (ModifiedJulianDate): The separation epoch.
    child_delta_v (CartesianVector): The child's velocity relative to this satellite's before
        the separation, TEME; finite and at most 100 km/s, as is this satellite's recoil [km/s].
    child_mass (float): Mass leaving this satellite; finite, positive and below this
        satellite's mass (dry mass plus tanks, or ``mass`` without tanks) [kg].
    child_id (str): The child's id: not blank and not this satellite's id.

Returns:
    SeparationEvent: The provenance, both states at the separation and the child.

Raises:
    ValueError: when the mass, id or increment is refused, or this satellite's state at the
        epoch cannot be computed or has no velocity, with the error's message.)",
          interruptible_call)
      .method(
          "separate_with_dispersion", {"epoch", "child_delta_v", "child_mass", "child_id", "dispersion"},
          [](Satellite& parent, ModifiedJulianDate epoch, CartesianVector child_delta_v, double child_mass,
             std::string child_id, std::optional<BurnDispersion> dispersion) {
            // The mass and id are reordered as in separate. The optional dispersion is passed on
            // untouched, so the choice between a nominal and a perturbed separation is made in the
            // native call and not here. Because the first call already changes the parent,
            // repeating a separation with the same seed needs a parent restored to its earlier
            // state; calling again on the same object separates a second child from the lighter
            // satellite.
            return separate_with_dispersion(parent, epoch, child_delta_v, std::move(child_id), child_mass, dispersion);
          },
          R"(Release one child object after perturbing the separation with seeded errors.

As [`separate`][norvane.bodies.Satellite.separate], with the epoch and the increment first
perturbed as one burn of this satellite by ``dispersion`` (its seed, this satellite's id and the
epoch fix the draws, so the same call reproduces the same separation). A zero increment is used
as given.

Args:
    epoch (ModifiedJulianDate): The nominal separation epoch.
    child_delta_v (CartesianVector): The nominal increment, TEME [km/s].
    child_mass (float): Mass leaving this satellite [kg].
    child_id (str): The child's id.
    dispersion (BurnDispersion | None): The errors; None separates nominally.

Returns:
    SeparationEvent: The separation as flown: its epoch and increment are the perturbed ones.

Raises:
    ValueError: As for ``separate``.)",
          interruptible_call);
}

}  // namespace nv::py
