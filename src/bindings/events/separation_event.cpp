// `norvane.events.SeparationEvent`: the record a separation leaves, and its stable JSON form.
#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/time/classes.hpp"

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
