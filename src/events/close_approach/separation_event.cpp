/*
 * Writes a separation event as a JSON object and reads it back from either an object or an array
 * of the same members in fixed order. Both input forms fill the optional slots of one intermediate
 * record, and the event is built only once every slot is filled. The child satellite itself is not
 * stored: it is rebuilt from its id, its state at separation and its mass.
 */
#include "events/close_approach/separation_event.hpp"

#include <array>
#include <optional>

#include "elements/reference_frame_json.hpp"
#include "json/writer.hpp"
#include "time/epoch_json.hpp"

namespace nv {

namespace {

constexpr std::string_view STRUCT_NAME = "struct PersistedSeparationEvent";
constexpr std::string_view EIGHT_ELEMENTS = "struct PersistedSeparationEvent with 8 elements";
// The order is a contract: an index here selects the case in `read`, the entry in `missing` and
// the position in the array form. Moving a key means changing all of these together, and arrays
// already stored would then be read into the wrong members.
constexpr std::array<std::string_view, 8> KEYS = {"parent_id",
                                                  "child_id",
                                                  "epoch",
                                                  "delta_v",
                                                  "delta_v_frame",
                                                  "parent_state_at_separation",
                                                  "child_state_at_separation",
                                                  "child_mass"};

// The persisted members as read, before the child is rebuilt.
struct Persisted {
  // Empty means not read yet, which keeps an absent member apart from one whose value is zero or
  // an empty string.
  std::optional<std::string> parent_id;
  std::optional<std::string> child_id;
  std::optional<ModifiedJulianDate> epoch;
  std::optional<CartesianVector> delta_v;
  std::optional<ReferenceFrame> delta_v_frame;
  std::optional<CartesianState> parent_state;
  std::optional<CartesianState> child_state;
  std::optional<double> child_mass;

  // Reads member `index` (the order of KEYS) into its slot; a filled slot is a duplicate.
  json::Result<bool> read(json::Reader& reader, std::size_t index) {
    auto into = [&](auto& slot, auto&& read_value) { return json::read_member(reader, KEYS[index], slot, read_value); };
    switch (index) {
      case 0:
        return into(parent_id, [&] { return reader.read_string(); });
      case 1:
        return into(child_id, [&] { return reader.read_string(); });
      case 2:
        return into(epoch, [&] { return read_modified_julian_date(reader); });
      case 3:
        return into(delta_v, [&] { return CartesianVector::read_json(reader); });
      case 4:
        return into(delta_v_frame, [&] { return read_reference_frame(reader); });
      case 5:
        return into(parent_state, [&] { return CartesianState::read_json(reader); });
      case 6:
        return into(child_state, [&] { return CartesianState::read_json(reader); });
      // Serves index 7, the child mass; both callers keep the index below the size of KEYS.
      default:
        return into(child_mass, [&] { return reader.read_f64(); });
    }
  }

  // The first missing member in key order, or nothing.
  std::optional<std::string_view> missing() const {
    // Listed in the order of KEYS, since the position found here picks the name to report. If both
    // the epoch and the child mass are absent, the epoch is named.
    const std::array<bool, 8> present = {parent_id.has_value(),   child_id.has_value(),      epoch.has_value(),
                                         delta_v.has_value(),     delta_v_frame.has_value(), parent_state.has_value(),
                                         child_state.has_value(), child_mass.has_value()};
    for (std::size_t i = 0; i < KEYS.size(); ++i)
      if (!present[i]) return KEYS[i];
    return std::nullopt;
  }
};

}  // namespace

void SeparationEvent::write_json(std::string& out) const {
  json::ObjectWriter object(out);
  json::append_string(object.key("parent_id"), parent_id);
  json::append_string(object.key("child_id"), child_id);
  append_modified_julian_date(object.key("epoch"), epoch);
  delta_v.write_json(object.key("delta_v"));
  write_reference_frame_entry(object, "delta_v_frame", delta_v_frame);
  parent_state_at_separation.write_json(object.key("parent_state_at_separation"));
  child_state_at_separation.write_json(object.key("child_state_at_separation"));
  // The mass is the one value taken from the child satellite; its id and state are written from
  // the event's own members.
  json::append_number(object.key("child_mass"), child.physical_properties.mass);
  object.finish();
}

std::string SeparationEvent::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

json::Result<SeparationEvent> SeparationEvent::read_json(json::Reader& reader) {
  Persisted persisted;
  // Both accepted forms leave the switch with every slot filled, which the unchecked dereferences
  // below rely on.
  switch (reader.peek()) {
    case json::Reader::Kind::Object: {
      // Members may come in any order, as each is matched by name; false reports a name that
      // matches none of them.
      auto members = json::read_object(reader, [&](const std::string& name) -> json::Result<bool> {
        for (std::size_t i = 0; i < KEYS.size(); ++i)
          if (name == KEYS[i]) return persisted.read(reader, i);
        return false;
      });
      if (!members) return std::unexpected(members.error());
      if (auto missing = persisted.missing()) return std::unexpected(reader.error(json::missing_field(*missing)));
      break;
    }
    case json::Reader::Kind::Array: {
      if (auto opened = reader.begin_array(); !opened) return std::unexpected(opened.error());
      for (std::size_t i = 0; i < KEYS.size(); ++i) {
        auto more = reader.next_element();
        if (!more) return std::unexpected(more.error());
        // Here `i` equals the number of elements already read, so an array that ends after three
        // reports a length of 3.
        if (!*more) return std::unexpected(reader.error(json::invalid_length(i, EIGHT_ELEMENTS)));
        if (auto read = persisted.read(reader, i); !read) return std::unexpected(read.error());
      }
      // After the eighth element the array has to end; a ninth is an error rather than being
      // skipped.
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (*more) return std::unexpected(reader.error("trailing characters"));
      break;
    }
    default:
      return std::unexpected(reader.invalid_type_here(STRUCT_NAME));
  }

  Satellite child;
  // The id and state are copied into the child, because the same slots are moved into the event
  // afterwards.
  child.id = *persisted.child_id;
  child = std::move(child).with_cartesian_state(*persisted.child_state);
  // The record carries no drag or solar radiation pressure values, so these are set to zero
  // explicitly instead of being left to the satellite's defaults.
  child.physical_properties.drag_area = 0.0;
  child.physical_properties.drag_coefficient = 0.0;
  child.physical_properties.srp_area = 0.0;
  child.physical_properties.srp_coefficient = 0.0;
  child.physical_properties.mass = *persisted.child_mass;
  return SeparationEvent{std::move(*persisted.parent_id),
                         std::move(*persisted.child_id),
                         *persisted.epoch,
                         *persisted.delta_v,
                         *persisted.delta_v_frame,
                         std::move(*persisted.parent_state),
                         std::move(*persisted.child_state),
                         std::move(child)};
}

json::Result<SeparationEvent> SeparationEvent::from_json(std::string_view text) {
  return json::read_document(text, [](json::Reader& reader) { return read_json(reader); });
}

}  // namespace nv
