/*
 * Converts a scenario, made of truth objects and events, to and from JSON, and turns its truth
 * objects into satellites. Reading runs from `from_json` through `read_artifact` into the nested
 * readers, which share one `Reader` and pass the first error back up. An event is a tag plus a
 * payload; a payload met before its tag is kept as text and decoded by a second `Reader` once the
 * tag is known. The artifact, its events and separation records can be read as objects or as
 * positional arrays, but are written as objects. Events are sorted by epoch in `build`, while
 * reading keeps the document's order.
 */
#include "synthetic/scenario_artifact.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "bodies/satellite/truth_replay.hpp"
#include "elements/reference_frame_json.hpp"
#include "elements/scenario_record_keys.hpp"
#include "json/writer.hpp"
#include "time/epoch_json.hpp"

namespace nv {

namespace {

using json::Reader;
using RKind = json::Reader::Kind;

// The order must match both `ScenarioEvent::Kind` and the alternatives of `ScenarioEvent::data`:
// `tag_kind` casts an index of this array to a Kind, and `ScenarioEvent::write_json` looks up the
// tag with `data.index()`. Reordering one of them alone would pair payloads with the wrong tag.
constexpr std::array<std::string_view, 3> TAGS = {"maneuver", "separation", "launch"};
constexpr std::string_view EVENT_ENUM = "adjacently tagged enum ScenarioEvent";
// A key's position here is also its field index in `read_separation` and in the writer, so the
// table, the switch, the presence list and the writer must change together.
constexpr auto& SEPARATION_KEYS = scenario_keys::SEPARATION_RECORD;

std::string unknown_tag(std::string_view name) { return json::unknown_variant(name, TAGS); }

// The match is exact and case-sensitive: "launch" is found at index 2 and becomes the third kind,
// while "Launch" is refused with a message that lists the accepted tags.
json::Result<ScenarioEvent::Kind> tag_kind(Reader& reader, std::string_view name) {
  for (std::size_t i = 0; i < TAGS.size(); ++i)
    if (TAGS[i] == name) return static_cast<ScenarioEvent::Kind>(i);
  return std::unexpected(reader.error(unknown_tag(name)));
}

// An array's element count from its text (already checked by the buffering).
std::size_t element_count(std::string_view value) {
  // A separate reader leaves the caller's position untouched. Nested values are skipped whole, so
  // `[1,[2,3]]` counts as 2. Text that is not an array gives 0, and a failure midway gives the
  // count reached so far.
  Reader reader(value);
  if (reader.peek() != RKind::Array || !reader.begin_array()) return 0;
  std::size_t count = 0;
  while (true) {
    auto more = reader.next_element();
    if (!more || !*more) return count;
    ++count;
    if (!reader.skip_value()) return count;
  }
}

// A buffered frame: its name, or an object with the name as its one key and null or {} as value.
json::Result<ReferenceFrame> read_buffered_frame(Reader& reader) {
  // Three spellings are accepted for a name N: `"N"`, `{"N":null}` and `{"N":{}}`. The plain
  // string goes straight to the ordinary frame reader.
  const RKind kind = reader.peek();
  if (kind == RKind::String) return read_reference_frame(reader);
  if (kind != RKind::Object) return std::unexpected(reader.invalid_type_here("string or map"));
  if (auto opened = reader.begin_object(); !opened) return std::unexpected(opened.error());
  auto key = reader.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(reader.error("invalid value: map, expected map with a single key"));
  // The key is wrapped as a JSON string again so that `read_reference_frame` can judge it, which
  // keeps one set of names for both spellings. Positions in that small text mean nothing to the
  // caller, so only the message is taken over and raised again on `reader`.
  std::string quoted;
  json::append_string(quoted, **key);
  Reader name(quoted);
  auto frame = read_reference_frame(name);
  if (!frame) return std::unexpected(reader.error(frame.error().message));
  // A null is consumed by the test itself. Otherwise the value must be an empty object: asking it
  // for a key has to yield none, and that same call steps past its closing brace.
  if (!reader.try_null()) {
    if (reader.peek() != RKind::Object) return std::unexpected(reader.invalid_type_here("unit"));
    if (auto opened = reader.begin_object(); !opened) return std::unexpected(opened.error());
    auto inner = reader.next_key();
    if (!inner) return std::unexpected(inner.error());
    if (*inner) return std::unexpected(reader.error("invalid type: map, expected unit"));
  }
  // Getting no key here is what closes the outer object. Without this call a second key would go
  // unnoticed and the reader would be left inside the object.
  auto close = reader.next_key();
  if (!close) return std::unexpected(close.error());
  if (*close) return std::unexpected(reader.error("invalid value: map, expected map with a single key"));
  return *frame;
}

// Reads one record from an object or a positional array. Each field has its own optional, so an
// absent field can be told from one that was read. `buffered` changes only how the frame is read:
// text that was held back until its tag was known may also spell the frame as an object.
json::Result<SeparationRecord> read_separation(Reader& reader, bool buffered) {
  std::optional<std::string> parent_id, child_id;
  std::optional<ModifiedJulianDate> epoch;
  std::optional<CartesianVector> delta_v;
  std::optional<ReferenceFrame> frame;
  std::optional<CartesianState> parent_state, child_state;
  // Decodes the field with the given index, for both forms. The default branch stands for index 6,
  // but it would take any larger number too, so IGNORED_KEY must be filtered out before the call.
  auto read = [&](std::size_t index) -> json::Result<bool> {
    const std::string_view key = SEPARATION_KEYS[index];
    switch (index) {
      case 0:
        return json::read_member(reader, key, parent_id, [&] { return reader.read_string(); });
      case 1:
        return json::read_member(reader, key, child_id, [&] { return reader.read_string(); });
      case 2:
        return json::read_member(reader, key, epoch, [&] { return read_modified_julian_date(reader); });
      case 3:
        return json::read_member(reader, key, delta_v, [&] { return CartesianVector::read_json(reader); });
      case 4:
        return json::read_member(reader, key, frame,
                                 [&] { return buffered ? read_buffered_frame(reader) : read_reference_frame(reader); });
      case 5:
        return json::read_member(reader, key, parent_state, [&] { return CartesianState::read_json(reader); });
      default:
        return json::read_member(reader, key, child_state, [&] { return CartesianState::read_json(reader); });
    }
  };
  // Names the first absent field in table order, whatever order the members came in. Only the
  // object form needs it, since a short array is reported by its length instead.
  auto missing = [&]() -> std::optional<std::string_view> {
    const std::array<bool, 7> present = {parent_id.has_value(),  child_id.has_value(), epoch.has_value(),
                                         delta_v.has_value(),    frame.has_value(),    parent_state.has_value(),
                                         child_state.has_value()};
    for (std::size_t i = 0; i < present.size(); ++i)
      if (!present[i]) return SEPARATION_KEYS[i];
    return std::nullopt;
  };
  switch (reader.peek()) {
    case RKind::Object: {
      auto members = json::read_object(reader, [&](const std::string& name) -> json::Result<bool> {
        const std::size_t index = scenario_keys::separation_record_field(name);
        // An unknown name returns false with the reader not moved, so it is never an error raised
        // here.
        if (index == scenario_keys::IGNORED_KEY) return false;
        return read(index);
      });
      if (!members) return std::unexpected(members.error());
      if (auto key = missing()) return std::unexpected(reader.error(json::missing_field(*key)));
      break;
    }
    case RKind::Array: {
      if (auto opened = reader.begin_array(); !opened) return std::unexpected(opened.error());
      for (std::size_t i = 0; i < SEPARATION_KEYS.size(); ++i) {
        auto more = reader.next_element();
        if (!more) return std::unexpected(more.error());
        // At this point `i` equals the number of elements already read: an array that ends after
        // two fields stops at i = 2 and reports a length of 2.
        if (!*more) {
          return std::unexpected(reader.error(json::invalid_length(i, "struct SeparationRecord with 7 elements")));
        }
        if (auto r = read(i); !r) return std::unexpected(r.error());
      }
      // After the seventh field one more step is needed, both to pass the closing bracket and to
      // refuse an eighth element.
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (*more) return std::unexpected(reader.error("trailing characters"));
      break;
    }
    case RKind::End:
      return std::unexpected(reader.error("EOF while parsing a value"));
    default:
      return std::unexpected(reader.invalid_type_here("struct SeparationRecord"));
  }
  // The dereferences rest on the branches above: the object form has returned if `missing` found a
  // gap, and the array form has made seven successful `read` calls.
  return SeparationRecord{std::move(*parent_id),    std::move(*child_id),   *epoch, *delta_v, *frame,
                          std::move(*parent_state), std::move(*child_state)};
}

// Decodes a payload in place, for events whose tag is already known. It works on the document's
// own reader, so errors carry their true position.
json::Result<ScenarioEvent> read_payload(Reader& reader, ScenarioEvent::Kind kind) {
  switch (kind) {
    case ScenarioEvent::Kind::Maneuver: {
      // Text that stops right after the tag is caught here, so it gets the same wording as in
      // `read_separation`, which makes this test itself.
      if (reader.peek() == RKind::End) return std::unexpected(reader.error("EOF while parsing a value"));
      auto maneuver = ManeuverEvent::read_json(reader);
      if (!maneuver) return std::unexpected(maneuver.error());
      return ScenarioEvent{std::move(*maneuver)};
    }
    case ScenarioEvent::Kind::Separation: {
      auto separation = read_separation(reader, false);
      if (!separation) return std::unexpected(separation.error());
      return ScenarioEvent{std::move(*separation)};
    }
    case ScenarioEvent::Kind::Launch: {
      auto launch = LaunchScenarioReport::read_json(reader);
      if (!launch) return std::unexpected(launch.error());
      return ScenarioEvent{std::move(*launch)};
    }
  }
  // Each kind named above returns from the switch. This line covers a Kind holding some other
  // value and keeps the function from ending without a result.
  return std::unexpected(reader.error("unreachable event kind"));
}

// The tag of an event object: a name, or an object whose one key is the name, its value null.
json::Result<ScenarioEvent::Kind> read_tag(Reader& reader) {
  // Both `"launch"` and `{"launch":null}` name the same kind.
  const RKind kind = reader.peek();
  if (kind == RKind::String) {
    auto name = reader.read_string();
    if (!name) return std::unexpected(name.error());
    return tag_kind(reader, *name);
  }
  if (kind != RKind::Object) return std::unexpected(reader.invalid_type_here("variant identifier"));
  if (auto opened = reader.begin_object(); !opened) return std::unexpected(opened.error());
  auto key = reader.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(reader.error("invalid value: map, expected map with a single key"));
  // The name is judged before its value, so an unknown tag is reported as such even if the value
  // is wrong too. Only null is accepted as the value; an empty object, which `read_buffered_frame`
  // allows, is refused here.
  auto found = tag_kind(reader, **key);
  if (!found) return found;
  if (!reader.try_null()) return std::unexpected(reader.invalid_type_here("unit"));
  auto close = reader.next_key();
  if (!close) return std::unexpected(close.error());
  if (*close) return std::unexpected(reader.error("expected value"));
  return found;
}

// T is deduced from the function passed in. An empty array gives an empty vector, and the first
// item that fails abandons the whole list, so no partial result gets out.
template <class T>
json::Result<std::vector<T>> read_sequence(Reader& reader, json::Result<T> (*read)(Reader&)) {
  if (reader.peek() != RKind::Array) return std::unexpected(reader.invalid_type_here("a sequence"));
  if (auto opened = reader.begin_array(); !opened) return std::unexpected(opened.error());
  std::vector<T> out;
  while (true) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto item = read(reader);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
}

json::Result<std::uint32_t> read_u32(Reader& reader) {
  auto value = reader.read_integer("u32");
  if (!value) return std::unexpected(value.error());
  // The range is tested before narrowing because the cast would wrap: 4294967295 is kept, whereas
  // 4294967296 would become 0 and -1 would become 4294967295.
  if (*value < 0 || *value > 4294967295LL) {
    return std::unexpected(reader.error(fmt::format("invalid value: integer `{}`, expected u32", *value)));
  }
  return static_cast<std::uint32_t>(*value);
}

json::Result<TruthObject> read_truth(Reader& reader) { return TruthObject::read_json(reader); }
json::Result<ScenarioEvent> read_event(Reader& reader) { return ScenarioEvent::read_json(reader); }

// Fills three optionals from either form and builds the artifact once all are set. The version is
// carried through as read; no branch here depends on it.
json::Result<ScenarioArtifact> read_artifact(Reader& reader) {
  std::optional<std::uint32_t> version;
  std::optional<std::vector<TruthObject>> truths;
  std::optional<std::vector<ScenarioEvent>> events;
  switch (reader.peek()) {
    case RKind::Object: {
      auto members = json::read_object(reader, [&](const std::string& name) -> json::Result<bool> {
        if (name == "schema_version") return json::read_member(reader, name, version, [&] { return read_u32(reader); });
        if (name == "truth_objects") {
          return json::read_member(reader, name, truths, [&] { return read_sequence(reader, &read_truth); });
        }
        if (name == "events") {
          return json::read_member(reader, name, events, [&] { return read_sequence(reader, &read_event); });
        }
        return false;
      });
      if (!members) return std::unexpected(members.error());
      // The order of these tests fixes which absence is reported first: an empty object is told
      // about schema_version, whatever else it lacks.
      if (!version) return std::unexpected(reader.error(json::missing_field("schema_version")));
      if (!truths) return std::unexpected(reader.error(json::missing_field("truth_objects")));
      if (!events) return std::unexpected(reader.error(json::missing_field("events")));
      break;
    }
    case RKind::Array: {
      if (auto opened = reader.begin_array(); !opened) return std::unexpected(opened.error());
      // Steps to the next element and fails if the array has ended. `count` is the number of
      // elements already read, so `[1]` passes next(0), fails at next(1) and reports a length of
      // 1.
      auto next = [&](std::size_t count) -> json::Result<void> {
        auto more = reader.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) {
          return std::unexpected(reader.error(json::invalid_length(count, "struct ScenarioArtifact with 3 elements")));
        }
        return {};
      };
      if (auto r = next(0); !r) return std::unexpected(r.error());
      auto v = read_u32(reader);
      if (!v) return std::unexpected(v.error());
      version = *v;
      if (auto r = next(1); !r) return std::unexpected(r.error());
      auto t = read_sequence(reader, &read_truth);
      if (!t) return std::unexpected(t.error());
      truths = std::move(*t);
      if (auto r = next(2); !r) return std::unexpected(r.error());
      auto e = read_sequence(reader, &read_event);
      if (!e) return std::unexpected(e.error());
      events = std::move(*e);
      // This step passes the closing bracket and refuses a fourth element. Skipping it would leave
      // the reader inside the array.
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (*more) return std::unexpected(reader.error("trailing characters"));
      break;
    }
    case RKind::End:
      return std::unexpected(reader.error("EOF while parsing a value"));
    default:
      return std::unexpected(reader.invalid_type_here("struct ScenarioArtifact"));
  }
  return ScenarioArtifact{*version, std::move(*truths), std::move(*events)};
}

}  // namespace

// Copies the event's values and leaves it unchanged. The initialiser is positional, so it depends
// on the declaration order of the record's members: swapping two members of the same type would
// still compile but exchange their values.
SeparationRecord SeparationRecord::from_event(const SeparationEvent& event) {
  return SeparationRecord{event.parent_id,
                          event.child_id,
                          event.epoch,
                          event.delta_v,
                          event.delta_v_frame,
                          event.parent_state_at_separation,
                          event.child_state_at_separation};
}

void SeparationRecord::write_json(std::string& out) const {
  // `object.key` writes the key and returns the string to append to, so each value must be
  // completed before the next key is requested.
  json::ObjectWriter object(out);
  json::append_string(object.key(SEPARATION_KEYS[0]), parent_id);
  json::append_string(object.key(SEPARATION_KEYS[1]), child_id);
  append_modified_julian_date(object.key(SEPARATION_KEYS[2]), epoch);
  delta_v.write_json(object.key(SEPARATION_KEYS[3]));
  // The frame function takes the object and the key rather than the output string, because it
  // writes the whole entry itself.
  write_reference_frame_entry(object, SEPARATION_KEYS[4], delta_v_frame);
  parent_state_at_separation.write_json(object.key(SEPARATION_KEYS[5]));
  child_state_at_separation.write_json(object.key(SEPARATION_KEYS[6]));
  object.finish();
}

// Reads in the direct mode, in which the frame goes to `read_reference_frame` and the object
// spellings handled by `read_buffered_frame` are not tried.
json::Result<SeparationRecord> SeparationRecord::read_json(json::Reader& reader) {
  return read_separation(reader, false);
}

// The reference points into this event's payload, so it lasts only as long as that payload is
// neither replaced nor moved. A launch supplies its `launch_epoch`, which lets all kinds be sorted
// on one time line.
const ModifiedJulianDate& ScenarioEvent::epoch() const {
  switch (kind()) {
    case Kind::Maneuver:
      return std::get<ManeuverEvent>(data).epoch;
    case Kind::Separation:
      return std::get<SeparationRecord>(data).epoch;
    case Kind::Launch:
      break;
  }
  return std::get<LaunchScenarioReport>(data).launch_epoch;
}

void ScenarioEvent::write_json(std::string& out) const {
  json::ObjectWriter object(out);
  // Writing the tag ahead of the payload means that reading the text back takes the direct path in
  // `read_json`, with no buffering.
  json::append_string(object.key("type"), TAGS[data.index()]);
  std::string& payload = object.key("data");
  std::visit([&](const auto& value) { value.write_json(payload); }, data);
  object.finish();
}

// Decodes a payload that came before its tag. The new reader starts at the beginning of `value`,
// so its error positions count from there; `read_json` keeps the message and replaces the
// position.
json::Result<ScenarioEvent> ScenarioEvent::read_buffered_data(Kind kind, std::string_view value) {
  Reader reader(value);
  const bool is_array = reader.peek() == RKind::Array;
  switch (kind) {
    case Kind::Maneuver: {
      if (!is_array && reader.peek() != RKind::Object) {
        return std::unexpected(reader.invalid_type_here("struct ManeuverEvent"));
      }
      // Too long an array is refused before any element is decoded: four elements report a length
      // of 4, even if an earlier element is also wrong. Shorter arrays go on to the maneuver's own
      // reader.
      if (is_array && element_count(value) > 3) {
        return std::unexpected(reader.error(json::invalid_length(element_count(value), "3 elements in sequence")));
      }
      auto maneuver = ManeuverEvent::read_json(reader);
      if (!maneuver) return std::unexpected(maneuver.error());
      return ScenarioEvent{std::move(*maneuver)};
    }
    case Kind::Separation: {
      if (!is_array && reader.peek() != RKind::Object) {
        return std::unexpected(reader.invalid_type_here("struct SeparationRecord"));
      }
      // Eight elements report a length of 8 here, while the direct path would read seven and then
      // complain of trailing characters.
      if (is_array && element_count(value) > 7) {
        return std::unexpected(reader.error(json::invalid_length(element_count(value), "7 elements in sequence")));
      }
      auto separation = read_separation(reader, true);
      if (!separation) return std::unexpected(separation.error());
      return ScenarioEvent{std::move(*separation)};
    }
    // The launch report has its own entry point for buffered text and takes `value` itself, so the
    // local reader serves only the other two kinds.
    case Kind::Launch: {
      auto launch = LaunchScenarioReport::read_buffered(value);
      if (!launch) return std::unexpected(launch.error());
      return ScenarioEvent{std::move(*launch)};
    }
  }
  return std::unexpected(reader.error("unreachable event kind"));
}

// Accepts an object with its members in either order, or a two-element array with the tag first.
// In the object form the payload is decoded at once if the tag is known and held back as text if
// it is not.
json::Result<ScenarioEvent> ScenarioEvent::read_json(json::Reader& reader) {
  switch (reader.peek()) {
    case RKind::Object: {
      if (auto opened = reader.begin_object(); !opened) return std::unexpected(opened.error());
      std::optional<Kind> kind;
      std::optional<ScenarioEvent> event;
      std::optional<std::string_view> buffered;  // the text of a "data" met before "type"
      while (true) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (**key == "type") {
          if (kind) return std::unexpected(reader.error(json::duplicate_field("type")));
          auto tag = read_tag(reader);
          if (!tag) return std::unexpected(tag.error());
          kind = *tag;
          if (buffered) {
            // The data's text was consumed when it was buffered: its errors carry the position
            // reached after the tag.
            auto decoded = read_buffered_data(*kind, *buffered);
            if (!decoded) return std::unexpected(reader.error(decoded.error().message));
            event = std::move(*decoded);
          }
        } else if (**key == "data") {
          // Both must be tested because a payload seen earlier is either decoded in `event` or
          // still raw in `buffered`. With only one test, a repeated "data" could replace the first
          // unnoticed.
          if (event || buffered) return std::unexpected(reader.error(json::duplicate_field("data")));
          if (kind) {
            auto payload = read_payload(reader, *kind);
            if (!payload) return std::unexpected(payload.error());
            event = std::move(*payload);
          } else {
            // What is kept is a view, not a copy, so the text under the reader must stay alive and
            // unmoved until the tag arrives. Skipping also moves the reader on to the next member.
            auto raw = reader.skip_value();
            if (!raw) return std::unexpected(raw.error());
            buffered = *raw;
          }
        } else if (auto skipped = reader.skip_value(); !skipped) {
          // Unknown members are passed over, and only a value that cannot be skipped ends the
          // read.
          return std::unexpected(skipped.error());
        }
      }
      // The tag is tested first because a payload without one stays undecoded: `{"data":{}}`
      // leaves `event` empty, and testing that first would wrongly call the data missing.
      if (!kind) return std::unexpected(reader.error(json::missing_field("type")));
      if (!event) return std::unexpected(reader.error(json::missing_field("data")));
      return std::move(*event);
    }
    case RKind::Array: {
      if (auto opened = reader.begin_array(); !opened) return std::unexpected(opened.error());
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(reader.error(json::invalid_length(0, EVENT_ENUM)));
      // The positional form takes the tag only as a plain string; the object spelling understood
      // by `read_tag` is refused here.
      if (reader.peek() != RKind::String) return std::unexpected(reader.invalid_type_here("variant identifier"));
      auto name = reader.read_string();
      if (!name) return std::unexpected(name.error());
      auto kind = tag_kind(reader, *name);
      if (!kind) return std::unexpected(kind.error());
      more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(reader.error(json::invalid_length(1, EVENT_ENUM)));
      auto payload = read_payload(reader, *kind);
      if (!payload) return payload;
      // One more step closes the array and refuses a third element before the payload is handed
      // back.
      more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (*more) return std::unexpected(reader.error("trailing characters"));
      return payload;
    }
    case RKind::End:
      return std::unexpected(reader.error("EOF while parsing a value"));
    default:
      return std::unexpected(reader.invalid_type_here(EVENT_ENUM));
  }
}

// Takes its lists by value and moves their elements on, so a caller that passes temporaries or
// moved vectors avoids copying the payloads.
ScenarioArtifact ScenarioArtifact::build(std::vector<TruthObject> truth_objects, std::vector<ManeuverEvent> maneuvers,
                                         std::vector<SeparationRecord> separations,
                                         std::vector<LaunchScenarioReport> launches) {
  ScenarioArtifact artifact;
  artifact.events.reserve(maneuvers.size() + separations.size() + launches.size());
  for (auto& m : maneuvers) artifact.events.push_back(ScenarioEvent{std::move(m)});
  for (auto& s : separations) artifact.events.push_back(ScenarioEvent{std::move(s)});
  for (auto& l : launches) artifact.events.push_back(ScenarioEvent{std::move(l)});
  // The sort must be stable to give ties a fixed order: events with equal epochs stay as appended,
  // maneuvers before separations before launches, and in input order within each kind. A launch at
  // an earlier epoch still comes ahead of a later maneuver.
  std::stable_sort(artifact.events.begin(), artifact.events.end(),
                   [](const ScenarioEvent& a, const ScenarioEvent& b) { return a.epoch() < b.epoch(); });
  artifact.schema_version = 1;
  artifact.truth_objects = std::move(truth_objects);
  return artifact;
}

void ScenarioArtifact::write_json(std::string& out) const {
  json::ObjectWriter object(out);
  json::append_integer(object.key("schema_version"), schema_version);
  std::string& truths = object.key("truth_objects");
  // The object writer deals with members only, so brackets and commas are placed by hand. The
  // comma goes before each element but the first, so one element gets none and an empty list
  // becomes `[]`.
  truths.push_back('[');
  for (std::size_t i = 0; i < truth_objects.size(); ++i) {
    if (i > 0) truths.push_back(',');
    truth_objects[i].write_json(truths);
  }
  truths.push_back(']');
  std::string& list = object.key("events");
  list.push_back('[');
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) list.push_back(',');
    events[i].write_json(list);
  }
  list.push_back(']');
  object.finish();
}

std::string ScenarioArtifact::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

// Gives one complete JSON text per event, in the order of `events` and in the same form as inside
// the full document. The reserved 128 bytes are a starting capacity, and longer texts simply grow.
std::vector<std::string> ScenarioArtifact::event_json() const {
  std::vector<std::string> out;
  out.reserve(events.size());
  for (const ScenarioEvent& event : events) {
    std::string text;
    text.reserve(128);
    event.write_json(text);
    out.push_back(std::move(text));
  }
  return out;
}

json::Result<ScenarioArtifact> ScenarioArtifact::from_json(std::string_view text) {
  // Ties the single added bracket to a difference of exactly one level. If either limit changes,
  // the build stops here until the framing below is adapted.
  static_assert(SCENARIO_DOCUMENT_MAX_DEPTH + 1 == Reader::MAX_DEPTH);
  // The document admits one open container fewer than the shared reader: the text is read
  // inside one outer bracket that is opened first and never closed, and positions on the first
  // line are moved back past it.
  std::string framed;
  framed.reserve(text.size() + 1);
  framed.push_back('[');
  framed.append(text);
  // The reader works on `framed`, so that string must live until parsing ends, including for
  // payload text held back inside `read_json`.
  Reader reader(framed);
  auto opened = reader.begin_array();
  // A failure to open the bracket is put into the same result type, so both kinds of failure share
  // the position correction below.
  auto artifact = opened ? read_artifact(reader) : json::Result<ScenarioArtifact>(std::unexpected(opened.error()));
  // The check for leftover text runs only after a successful read, so it cannot replace an earlier
  // and more telling error.
  if (artifact) {
    if (auto done = reader.end(); !done) artifact = std::unexpected(done.error());
  }
  if (!artifact) {
    json::Error error = std::move(artifact.error());
    if (error.line == 1) error.column = std::max<std::size_t>(error.column, 2) - 1;
    return std::unexpected(std::move(error));
  }
  return artifact;
}

// Builds one satellite per truth object, in the same order, so indices correspond. The events are
// not consulted.
std::expected<std::vector<Satellite>, Error> ScenarioArtifact::playback_satellites() const {
  std::vector<Satellite> out;
  out.reserve(truth_objects.size());
  for (std::size_t i = 0; i < truth_objects.size(); ++i) {
    const TruthObject& truth = truth_objects[i];
    auto satellite = satellite_from_truth_object(truth);
    // A single failure abandons the whole list, satellites already built included. The message
    // gives the zero-based index as well as the id, so the object can be found even if ids repeat
    // or are empty.
    if (!satellite) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("truth object {} ('{}') cannot be played back: {}", i, truth.id, satellite.error())));
    }
    out.push_back(std::move(*satellite));
  }
  return out;
}

}  // namespace nv
