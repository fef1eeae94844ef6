/*
 * Converts a maneuver event to and from JSON. Writing produces an object with three named members;
 * reading takes that object or a three-element array holding the same values in the same order.
 * Both forms fill the same optional slots through the same three readers, and the event is built
 * only once each slot has a value. The first failure ends the read and is returned as the error.
 */
#include "events/close_approach/event_records.hpp"
#include "json/writer.hpp"
#include "time/epoch_json.hpp"

namespace nv {

namespace {

constexpr std::string_view STRUCT_NAME = "struct ManeuverEvent";
constexpr std::string_view THREE_ELEMENTS = "struct ManeuverEvent with 3 elements";

}  // namespace

void ManeuverEvent::write_json(std::string& out) const {
  json::ObjectWriter object(out);
  json::append_string(object.key("satellite_id"), satellite_id);
  append_modified_julian_date(object.key("epoch"), epoch);
  // Written as stored, with no unit in the JSON; maneuver_event fills it with 1000 times a km/s
  // difference, so m/s.
  delta_v.write_json(object.key("delta_v"));
  object.finish();
}

std::string ManeuverEvent::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

json::Result<ManeuverEvent> ManeuverEvent::read_json(json::Reader& reader) {
  // Empty until read, which lets the object branch tell an absent member from one that was given.
  std::optional<std::string> satellite_id;
  std::optional<ModifiedJulianDate> epoch;
  std::optional<CartesianVector> delta_v;
  auto read_id = [&] { return reader.read_string(); };
  auto read_epoch = [&] { return read_modified_julian_date(reader); };
  auto read_delta_v = [&] { return CartesianVector::read_json(reader); };

  switch (reader.peek()) {
    case json::Reader::Kind::Object: {
      auto members = json::read_object(reader, [&](const std::string& name) -> json::Result<bool> {
        if (name == "satellite_id") return json::read_member(reader, name, satellite_id, read_id);
        if (name == "epoch") return json::read_member(reader, name, epoch, read_epoch);
        if (name == "delta_v") return json::read_member(reader, name, delta_v, read_delta_v);
        // False tells read_object that the name is none of the three.
        return false;
      });
      if (!members) return std::unexpected(members.error());
      // Checked in a fixed order: with epoch and delta_v both absent, the error names epoch.
      if (!satellite_id) return std::unexpected(reader.error(json::missing_field("satellite_id")));
      if (!epoch) return std::unexpected(reader.error(json::missing_field("epoch")));
      if (!delta_v) return std::unexpected(reader.error(json::missing_field("delta_v")));
      break;
    }
    case json::Reader::Kind::Array: {
      if (auto opened = reader.begin_array(); !opened) return std::unexpected(opened.error());
      std::size_t count = 0;
      // Counts an element before its value is read, so an array that ends after one element
      // reports length 1.
      auto next = [&]() -> json::Result<void> {
        auto more = reader.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(reader.error(json::invalid_length(count, THREE_ELEMENTS)));
        ++count;
        return {};
      };
      auto element = [&](auto& slot, auto& read) -> json::Result<void> {
        if (auto more = next(); !more) return more;
        auto value = read();
        if (!value) return std::unexpected(value.error());
        slot = std::move(*value);
        return {};
      };
      if (auto r = element(satellite_id, read_id); !r) return std::unexpected(r.error());
      if (auto r = element(epoch, read_epoch); !r) return std::unexpected(r.error());
      if (auto r = element(delta_v, read_delta_v); !r) return std::unexpected(r.error());
      // Asked once more after the third value, so that a fourth element is refused.
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (*more) return std::unexpected(reader.error("trailing characters"));
      break;
    }
    default:
      return std::unexpected(reader.invalid_type_here(STRUCT_NAME));
  }
  return ManeuverEvent{std::move(*satellite_id), *epoch, *delta_v};
}

json::Result<ManeuverEvent> ManeuverEvent::from_json(std::string_view text) {
  return json::read_document(text, [](json::Reader& reader) { return read_json(reader); });
}

}  // namespace nv
