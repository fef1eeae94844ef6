// `norvane.events.SeparationEvent`: the record a separation leaves, and its stable JSON form.
#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/time/classes.hpp"

NV_PY_CLASS(nv::SeparationEvent, "SeparationEvent", "events") {
  return Class<SeparationEvent>(R"(Provenance and state transition produced by separating one child object.)")
      .readonly_field<&SeparationEvent::parent_id>("parent_id", "")
      .readonly_field<&SeparationEvent::child_id>("child_id", "")
      .readonly_field<&SeparationEvent::epoch>("epoch", "")
      .readonly_field<&SeparationEvent::delta_v>("delta_v", "")
      .readonly_field<&SeparationEvent::delta_v_frame>("delta_v_frame", "")
      .readonly_field<&SeparationEvent::parent_state_at_separation>("parent_state_at_separation", "")
      .readonly_field<&SeparationEvent::child_state_at_separation>("child_state_at_separation", "")
      .getter(
          "child", [](const SeparationEvent& e) { return e.child.clone(); }, "")
      .method<&SeparationEvent::to_json>("to_json", {}, "Serializes this separation event to JSON.")
      .staticmethod<&SeparationEvent::from_json>(
          "from_json", {"payload"}, "Deserializes a separation event from its stable JSON representation.");
}
