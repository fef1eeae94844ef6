// The persisted record of one simulated scenario: its truth objects and its maneuver, separation
// and launch events in one time-ordered list, as one JSON document.
//
// The document is {"schema_version":N,"truth_objects":[...],"events":[...]}, compact, each event
// {"type":"maneuver"|"separation"|"launch","data":{...}}. Non-finite numbers are written as the
// writer's "NaN", "inf" and "-inf" strings, which every reader here accepts in place of a number,
// so each written document reads back. The reader is strict JSON in one pass, at most 127 open
// arrays and objects; only an event whose "data" comes before its "type" is held as its text
// until the kind is known.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"
#include "core/reference_frame.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/truth_object.hpp"
#include "events/close_approach/event_records.hpp"
#include "events/close_approach/separation_event.hpp"
#include "json/reader.hpp"
#include "launch/launch_scenario_report.hpp"

namespace nv {

// Open arrays and objects a scenario document may hold at once, the top level included.
inline constexpr std::size_t SCENARIO_DOCUMENT_MAX_DEPTH = 127;

// A separation without its child satellite.
struct SeparationRecord {
  std::string parent_id;
  std::string child_id;
  ModifiedJulianDate epoch;
  CartesianVector delta_v;
  ReferenceFrame delta_v_frame = ReferenceFrame::TEME;
  CartesianState parent_state_at_separation;
  CartesianState child_state_at_separation;

  static SeparationRecord from_event(const SeparationEvent& event);
  void write_json(std::string& out) const;
  static json::Result<SeparationRecord> read_json(json::Reader& reader);
};

struct ScenarioEvent {
  enum class Kind { Maneuver, Separation, Launch };
  std::variant<ManeuverEvent, SeparationRecord, LaunchScenarioReport> data;

  Kind kind() const { return static_cast<Kind>(data.index()); }
  // The sort key: the maneuver's and separation's epoch, the launch epoch of a launch.
  const ModifiedJulianDate& epoch() const;
  void write_json(std::string& out) const;
  static json::Result<ScenarioEvent> read_json(json::Reader& reader);
  // The data of `kind` from the text of a value read before the kind was known.
  static json::Result<ScenarioEvent> read_buffered_data(Kind kind, std::string_view value);
};

struct ScenarioArtifact {
  std::uint32_t schema_version = 1;
  std::vector<TruthObject> truth_objects;
  std::vector<ScenarioEvent> events;

  // Events in the order maneuvers, separations, launches, then stably sorted by epoch as stored
  // (days, nanoseconds, time system; no conversion).
  static ScenarioArtifact build(std::vector<TruthObject> truth_objects, std::vector<ManeuverEvent> maneuvers,
                                std::vector<SeparationRecord> separations, std::vector<LaunchScenarioReport> launches);

  void write_json(std::string& out) const;
  std::string to_json() const;
  // Each event written alone, in order; equal to the elements of "events" in to_json().
  std::vector<std::string> event_json() const;
  static json::Result<ScenarioArtifact> from_json(std::string_view text);
  // One replaying satellite per truth object; a truth object without states is refused by name.
  std::expected<std::vector<Satellite>, Error> playback_satellites() const;
};

}  // namespace nv
